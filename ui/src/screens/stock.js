// Stock: receive a batch, quarantine a batch, and every batch with stock in FEFO order (earliest
// expiry first), coloured by its state: good, sell first (near expiry) or blocked.
import { h, icon, fill, kes, field, input, select, messageBox, table, emptyRow, badge, formValues, toast, daysUntil } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { reload, say, vocab } from '../core/state.js';

const QUARANTINE_REASONS = [['RECALL', 'Recall'], ['DAMAGED', 'Damaged'], ['EXPIRED', 'Expired'], ['OTHER', 'Other (write a note)']];
const REASON_LABEL = Object.fromEntries(QUARANTINE_REASONS.map(([v, l]) => [v, v === 'OTHER' ? 'Other' : l]));

const STATE_VIEW = {
  GOOD: { label: 'Good', kind: 'green', icon: 'circle-check' },
  NEAR: { label: 'Sell first', kind: 'amber', icon: 'hourglass-half' },
  EXPIRED: { label: 'Expired', kind: 'red', icon: 'ban' },
};

export default {
  id: 'stock',
  title: 'Stock',
  navTitle: 'Stock batches',
  icon: 'boxes-stacked',

  mount(root) {
    this.msg = messageBox();
    this.product = h('select', { name: 'productId', required: true });
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', 'data-needs': 'canCreate' }, icon('truck-ramp-box'), h('span', { text: 'Receive batch' }));
    this.form = h('form', { class: 'card', id: 'batch-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.receive(); } },
      h('h2', { class: 'card-title' }, icon('truck-ramp-box'), ' Receive a batch'),
      h('p', { class: 'muted small', text: 'Receiving a batch number the product already has adds to it and makes it usable again.' }),
      h('div', { class: 'form-grid' },
        field('{itemSingular}', this.product, { wide: true }),
        field('Batch / lot number', input('batchNo', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 64 })),
        field('Expiry date', input('expiryDate', { type: 'date', min: '2000-01-01', max: '2100-12-31' })),
        field('Quantity received', input('qtyAdded', { type: 'number', min: 1, step: 1, inputmode: 'numeric' })),
        field('Unit cost (KES)', input('costPriceKES', { type: 'number', min: 0, step: '0.01', inputmode: 'decimal' })),
        field('Supplier', input('supplierName', { maxlength: 120, list: 'supplier-list' }), { wide: true })),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    // A batch within the expiry warning is received only once the pharmacist confirms it here.
    this.confirmBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'receive-confirm', onclick: () => this.receive(true) }, icon('check'), h('span', { text: 'Receive it anyway' }));
    this.cancelBtn = h('button', { type: 'button', class: 'btn', onclick: () => { this.confirmRow.hidden = true; this.msg.clear(); } }, h('span', { text: 'Cancel' }));
    this.confirmRow = h('div', { class: 'actions', hidden: true }, this.confirmBtn, this.cancelBtn);
    this.form.insertBefore(this.confirmRow, this.saveBtn.parentElement);

    this.filterState = 'ALL';
    this.filters = h('div', { class: 'seg', role: 'group', 'aria-label': 'Show batches' },
      [['ALL', 'All'], ['NEAR', 'Sell first'], ['EXPIRED', 'Blocked'], ['GOOD', 'Good']].map(([value, label]) =>
        h('button', { type: 'button', class: 'seg-btn', 'aria-pressed': String(value === 'ALL'), dataset: { value },
          onclick: (e) => {
            this.filterState = value;
            for (const b of this.filters.children) b.setAttribute('aria-pressed', String(b === e.currentTarget));
            this.renderList();
          } }, label)));
    this.legend = h('p', { class: 'muted small' });
    const t = table([
      { label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Expiry' }, { label: 'Left / received', cls: 'num' },
      { label: 'Unit cost', cls: 'num' }, { label: 'Supplier' }, { label: 'State' }, { label: '' },
    ], { cls: 'batch-table' });
    this.tbody = t.tbody;
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Stock batches' }),
        h('p', { class: 'lead', text: 'Batches are listed in the order the counter sells them: earliest expiry first.' }))),
      this.form,
      h('section', { class: 'card' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('layer-group'), ' Batches in FEFO order'), this.filters),
        this.legend, t.wrap));
  },

  update(s) {
    this.batches = s.batches;
    const chosen = this.product.value;
    fill(this.product, h('option', { value: '', text: say('Choose a {itemSingular}…') }),
      s.products.map((p) => h('option', { value: String(p.id), text: `${p.productName} (${p.skuCode})` })));
    if (chosen && s.products.some((p) => String(p.id) === chosen)) this.product.value = chosen;
    this.legend.textContent = `“Sell first” means the batch expires within ${vocab(s).expiryWarnDays} days (the warning window in Settings). Blocked batches are expired or quarantined and cannot be sold.`;
    this.renderList();
  },

  renderList() {
    const rows = (this.batches || []).filter((b) => this.filterState === 'ALL' || b.fefoState === this.filterState);
    this.tbody.replaceChildren();
    if (!rows.length) {
      emptyRow(this.tbody, 8, this.filterState === 'ALL' ? 'No batch has stock yet. Receive one above.' : 'No batch in this state.');
      return;
    }
    for (const b of rows) {
      const view = STATE_VIEW[b.fefoState] || STATE_VIEW.GOOD;
      const quarantined = b.status === 'QUARANTINED';
      const d = daysUntil(b.expiryDate);
      const when = d === null ? '' : d < 0 ? `${-d} days ago` : d === 0 ? 'today' : `in ${d} days`;
      this.tbody.append(h('tr', { class: `state-${String(b.fefoState || 'GOOD').toLowerCase()}`, dataset: { batch: b.batchNo, batchId: String(b.id), state: b.fefoState } },
        h('td', {}, h('strong', { text: b.productName }), h('div', { class: 'muted small mono', text: b.skuCode })),
        h('td', { class: 'mono strong', text: b.batchNo }),
        h('td', {}, h('span', { class: 'mono', text: b.expiryDate }), h('div', { class: 'muted small', text: when })),
        h('td', { class: 'num' }, h('strong', { text: String(b.qtyRemaining) }), ` / ${b.qtyReceived} `, h('span', { class: 'muted small', text: b.unitLabel })),
        h('td', { class: 'num mono', text: kes(b.costPriceKES) }),
        h('td', { text: b.supplierName || '—' }),
        h('td', {}, quarantined ? badge('Quarantined', 'red', 'lock') : badge(view.label, view.kind, view.icon),
          quarantined && b.quarantineReason ? h('div', { class: 'muted small quarantine-reason', text: [REASON_LABEL[b.quarantineReason] || b.quarantineReason, b.quarantineNote].filter(Boolean).join(': ') }) : null),
        h('td', {}, quarantined ? null : this.quarantineButton(b))));
    }
  },

  // The first press opens the reason (recall, damaged, expired, or other with a note); the batch
  // is quarantined only when that is confirmed. A quarantined batch comes back only by receiving
  // the same batch number again.
  quarantineButton(b) {
    const btn = h('button', { type: 'button', class: 'btn btn-ghost btn-small btn-danger-text', dataset: { action: 'quarantine', needs: 'canEdit' } }, icon('lock'), h('span', { text: 'Quarantine' }));
    const reason = select('reason', [['', 'Why?'], ...QUARANTINE_REASONS], { 'aria-label': 'Reason for quarantine' });
    const note = input('note', { maxlength: 200, placeholder: 'Note (recall number, what happened)', 'aria-label': 'Quarantine note' });
    const confirm = h('button', { type: 'button', class: 'btn btn-danger btn-small', dataset: { action: 'quarantine-confirm' } }, icon('lock'), h('span', { text: 'Confirm quarantine' }));
    const cancel = h('button', { type: 'button', class: 'btn btn-small', onclick: () => { panel.hidden = true; btn.hidden = false; } }, h('span', { text: 'Cancel' }));
    const error = messageBox();
    const panel = h('div', { class: 'quarantine-panel', hidden: true }, reason, note, h('div', { class: 'actions' }, confirm, cancel), error);
    btn.addEventListener('click', () => { panel.hidden = false; btn.hidden = true; reason.focus(); });
    confirm.addEventListener('click', async () => {
      error.clear();
      if (!reason.value) { error.show('Choose why the batch is quarantined.'); reason.focus(); return; }
      if (reason.value === 'OTHER' && !note.value.trim()) { error.show('Write a note saying why.'); note.focus(); return; }
      await busy(confirm, async () => {
        try {
          await post('/api/quarantine', { batchId: b.id, reason: reason.value, note: note.value });
          toast(`Batch ${b.batchNo} quarantined`);
          await reload();
        } catch (err) {
          error.show(err.message);
        }
      });
    });
    return h('div', {}, btn, panel);
  },

  async receive(confirm = false) {
    this.confirmRow.hidden = true;
    const v = formValues(this.form);
    const n = (x) => (String(x).trim() === '' ? 0 : Number(x));
    const body = {
      productId: Number(v.productId) || 0,
      batchNo: v.batchNo,
      expiryDate: v.expiryDate,
      supplierName: v.supplierName,
      costPriceKES: Number.isFinite(n(v.costPriceKES)) ? n(v.costPriceKES) : 0,
      qtyAdded: Math.trunc(Number.isFinite(n(v.qtyAdded)) ? n(v.qtyAdded) : 0),
      confirm,
    };
    await busy(confirm ? this.confirmBtn : this.saveBtn, async () => {
      try {
        await post('/api/batch', body);
        const name = this.product.selectedOptions[0]?.textContent || '';
        this.msg.show(`Received ${body.qtyAdded} into batch ${body.batchNo.trim().toUpperCase()} of ${name}.`, 'ok');
        toast('Batch received');
        const keep = this.product.value;
        this.form.reset();
        this.product.value = keep;
        await reload();
      } catch (err) {
        this.msg.show(err.message);
        if (err.body && err.body.needsConfirm) this.confirmRow.hidden = false;
      }
    });
  },
};
