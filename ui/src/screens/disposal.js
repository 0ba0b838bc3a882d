// Disposal of expired and quarantined stock: the batches chosen go to 0 together, with the
// method, the witness and a reference, and the signed record ("Disposal of expired / unfit
// medicines") opens for printing.
import { h, icon, kes, field, input, select, messageBox, table, emptyRow, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { reload } from '../core/state.js';
import { showStockDocuments } from './stockmoves-shared.js';

const METHODS = [['Return to supplier', 'Return to supplier'], ['Incineration by a licensed contractor', 'Incineration by a licensed contractor'], ['Other', 'Other']];

export default {
  id: 'disposal',
  title: 'Disposal',
  navTitle: 'Expired disposal',
  icon: 'dumpster-fire',

  mount(root) {
    this.root = root;
    this.msg = messageBox();
    this.list = table([{ label: '' }, { label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Expiry' }, { label: 'State' },
      { label: 'Qty', cls: 'num' }, { label: 'Value at cost', cls: 'num' }], { cls: 'disposal-table cards-on-phone' });
    this.total = h('strong', { class: 'mono', 'data-disposal-total': '' });
    this.disposeBtn = h('button', { type: 'submit', class: 'btn btn-danger btn-primary' }, icon('dumpster-fire'), h('span', { text: 'Dispose of the chosen batches' }));
    this.form = h('form', { class: 'card', id: 'disposal-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.dispose(); } },
      h('h2', { class: 'card-title' }, icon('ban'), ' Expired and quarantined batches'),
      this.list.wrap,
      h('p', {}, 'Chosen: ', this.total),
      h('div', { class: 'form-grid', dataset: { stockRight: 'canAdjustStock' } },
        field('Method', select('method', METHODS)),
        field('Witness name', input('witnessName', { maxlength: 120 }), { required: true }),
        field('Reference (contractor note, supplier credit…)', input('reference', { maxlength: 120 }), { wide: true })),
      this.msg,
      h('div', { class: 'actions', dataset: { stockRight: 'canAdjustStock' } }, this.disposeBtn));
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Expired-stock disposal' }),
        h('p', { class: 'lead', text: 'Expired and unfit stock written off as a group, with a record for the pharmacist and the witness to sign.' }))),
      this.form);
  },

  update(s) {
    const chosen = new Set([...this.list.tbody.querySelectorAll('input:checked')].map((c) => c.value));
    const rows = s.batches.filter((b) => b.qtyRemaining > 0 && (b.fefoState === 'EXPIRED' || b.status === 'QUARANTINED'));
    this.list.tbody.replaceChildren();
    if (!rows.length) emptyRow(this.list.tbody, 7, 'No expired or quarantined batch holds stock.');
    for (const b of rows) {
      const box = h('input', { type: 'checkbox', value: String(b.id), checked: chosen.has(String(b.id)), dataset: { value: String(b.qtyRemaining * b.costPriceKES) },
        'aria-label': `Dispose of ${b.productName} batch ${b.batchNo}`, onchange: () => this.sum() });
      this.list.tbody.append(h('tr', { dataset: { batch: String(b.id) } },
        h('td', { 'data-label': 'Choose' }, box),
        h('td', { 'data-label': 'Item', class: 'strong', text: b.productName }),
        h('td', { 'data-label': 'Batch', class: 'mono', text: b.batchNo }),
        h('td', { 'data-label': 'Expiry', class: 'mono small', text: b.expiryDate }),
        h('td', { 'data-label': 'State', text: b.status === 'QUARANTINED' ? 'Quarantined' : 'Expired' }),
        h('td', { 'data-label': 'Qty', class: 'num', text: String(b.qtyRemaining) }),
        h('td', { 'data-label': 'Value', class: 'num mono', text: kes(b.qtyRemaining * b.costPriceKES) })));
    }
    this.sum();
  },

  sum() {
    const boxes = [...this.list.tbody.querySelectorAll('input:checked')];
    this.total.textContent = `${boxes.length} batch${boxes.length === 1 ? '' : 'es'} · ${kes(boxes.reduce((t, b) => t + Number(b.dataset.value), 0))}`;
  },

  async dispose() {
    this.msg.clear();
    const f = this.form.elements;
    const batchIds = [...this.list.tbody.querySelectorAll('input:checked')].map((c) => Number(c.value));
    if (!batchIds.length) return this.msg.show('Choose the batches to dispose of.');
    if (!f.witnessName.value.trim()) return this.msg.show('Enter the name of the witness.');
    const body = { batchIds, method: f.method.value, witnessName: f.witnessName.value.trim(), reference: f.reference.value.trim() };
    await busy(this.disposeBtn, async () => {
      try {
        const done = await post('/api/disposal', body);
        toast(`Disposal ${done.disposalId} recorded: ${kes(done.totalValueKES)}`);
        this.msg.show(`Disposal ${done.disposalId}: ${done.lines.length} batch${done.lines.length === 1 ? '' : 'es'} written off, ${kes(done.totalValueKES)} at cost.`, 'ok');
        f.witnessName.value = '';
        f.reference.value = '';
        showStockDocuments(`Disposal ${done.disposalId}`, [{ label: 'Disposal record (A4)', html: done.documentHTML || '' }]);
        await reload();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
