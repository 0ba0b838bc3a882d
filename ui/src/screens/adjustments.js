// Stock adjustments: one batch's quantity set up or down with a reason, and the list of every
// adjustment (by hand, from a count or a disposal) with who, when, before and after.
import { h, icon, fill, field, input, select, messageBox, table, emptyRow, toast } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { reload } from '../core/state.js';
import { ADJUST_REASONS } from './stockmoves-shared.js';

const SOURCES = { MANUAL: 'By hand', COUNT: 'Stock take', DISPOSAL: 'Disposal' };

export default {
  id: 'adjustments',
  title: 'Stock adjustments',
  navTitle: 'Adjustments',
  icon: 'sliders',

  mount(root) {
    this.root = root;
    this.msg = messageBox();
    this.batch = h('select', { name: 'batchId', 'aria-label': 'Batch' });
    this.batch.addEventListener('change', () => this.syncBatch());
    this.current = h('strong', { class: 'mono', 'data-current-qty': '' });
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('sliders'), h('span', { text: 'Save adjustment' }));
    this.form = h('form', { class: 'card', id: 'adjust-form', novalidate: true, dataset: { stockRight: 'canAdjustStock' }, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', { class: 'card-title' }, icon('sliders'), ' Adjust a batch'),
      h('div', { class: 'form-grid' },
        field('Batch', this.batch, { wide: true }),
        h('p', { class: 'field small' }, 'On the shelf now: ', this.current),
        field('New quantity', input('newQty', { type: 'number', min: 0, step: 1, inputmode: 'numeric' }), { required: true }),
        field('Reason', select('reason', ADJUST_REASONS)),
        field('Note', input('note', { maxlength: 200, placeholder: 'Required for "other"' }), { wide: true })),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    this.list = table([{ label: 'Time' }, { label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Before', cls: 'num' }, { label: 'After', cls: 'num' },
      { label: 'Reason' }, { label: 'From' }, { label: 'By' }], { cls: 'adjust-table cards-on-phone' });
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Stock adjustments' }),
        h('p', { class: 'lead', text: 'Every change of a batch outside sales and receipts, with its reason. Stock never goes below 0.' }))),
      this.form,
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('list'), ' Latest adjustments'), this.list.wrap));
  },

  update(s) {
    this.batches = s.batches;
    const keep = this.batch.value;
    fill(this.batch, h('option', { value: '', text: 'Pick a batch…' }),
      s.batches.map((b) => h('option', { value: String(b.id), text: `${b.productName} · ${b.batchNo} · exp ${b.expiryDate} · ${b.qtyRemaining} left` })));
    if (s.batches.some((b) => String(b.id) === keep)) this.batch.value = keep;
    this.syncBatch();
    if (!this.root.hidden) this.load();
  },

  show() {
    this.load();
  },

  syncBatch() {
    const b = (this.batches || []).find((x) => String(x.id) === this.batch.value);
    this.current.textContent = b ? String(b.qtyRemaining) : '—';
  },

  async load() {
    try {
      const answer = await get('/api/stock-adjustments');
      this.list.tbody.replaceChildren();
      if (!answer.adjustments.length) emptyRow(this.list.tbody, 8, 'No adjustments yet.');
      for (const a of answer.adjustments) {
        this.list.tbody.append(h('tr', { dataset: { id: String(a.id) } },
          h('td', { 'data-label': 'Time', class: 'small', text: String(a.createdAt).slice(0, 16) }),
          h('td', { 'data-label': 'Item', class: 'strong', text: a.productName }),
          h('td', { 'data-label': 'Batch', class: 'mono', text: a.batchNo }),
          h('td', { 'data-label': 'Before', class: 'num', text: String(a.qtyBefore) }),
          h('td', { 'data-label': 'After', class: 'num strong', text: String(a.qtyAfter) }),
          h('td', { 'data-label': 'Reason' }, a.reason.replaceAll('_', ' ').toLowerCase(), a.note ? h('div', { class: 'small muted', text: a.note }) : null),
          h('td', { 'data-label': 'From', text: SOURCES[a.source] || a.source }),
          h('td', { 'data-label': 'By', text: a.actor || '—' })));
      }
    } catch (err) {
      this.msg.show(err.message);
    }
  },

  async save() {
    this.msg.clear();
    const f = this.form.elements;
    const qty = f.newQty.value.trim();
    if (!this.batch.value) return this.msg.show('Pick the batch to adjust.');
    if (!/^\d+$/.test(qty)) return this.msg.show('The new quantity must be a whole number, 0 or more.');
    const body = { batchId: Number(this.batch.value), newQty: Number(qty), reason: f.reason.value, note: f.note.value.trim() };
    await busy(this.saveBtn, async () => {
      try {
        const a = await post('/api/stock-adjustment', body);
        this.msg.show(`${a.productName} batch ${a.batchNo}: ${a.qtyBefore} → ${a.qtyAfter}.`, 'ok');
        toast('Adjustment saved');
        f.newQty.value = '';
        f.note.value = '';
        await reload();
        await this.load();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
