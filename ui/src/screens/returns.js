// Supplier returns: stock sent back to a supplier (expired, damaged, recalled) with the credit
// expected. Naming a batch takes the returned units off that batch, unless the goods were never
// entered into stock here ("not from stock"): then the return is recorded and the stock is unchanged.
import { h, icon, fill, kes, field, input, select, messageBox, table, emptyRow, badge, formValues, toast, todayIso } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { reload } from '../core/state.js';

const REASONS = ['Expired', 'Near expiry', 'Damaged in transit', 'Recalled by manufacturer', 'Wrong item delivered', 'Other'];

export default {
  id: 'returns',
  title: 'Supplier returns',
  icon: 'truck-arrow-right',

  mount(root) {
    this.msg = messageBox();
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', 'data-needs': 'canCreate' }, icon('truck-arrow-right'), h('span', { text: 'Record return' }));
    this.batchSelect = h('select', { 'aria-label': 'Pick a batch with stock' });
    this.batchSelect.addEventListener('change', () => this.pickBatch());
    this.form = h('form', { class: 'card', id: 'return-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', { class: 'card-title' }, icon('rotate-left'), ' Record a supplier return'),
      h('div', { class: 'form-grid' },
        field('Pick a batch (fills the fields below)', this.batchSelect, { wide: true }),
        field('Supplier / distributor', input('supplierName', { maxlength: 120, list: 'supplier-list' }), { required: true }),
        field('{itemSingular} name', input('medicineName', { maxlength: 160, list: 'medicine-list' }), { required: true }),
        field('Batch number', input('batchNo', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 64 }), { hint: 'The units are taken off this batch.' }),
        field('Quantity returned', input('qty', { type: 'number', min: 1, step: 1, inputmode: 'numeric', value: '1' })),
        field('Credit expected (KES)', input('creditValueKES', { type: 'number', min: 0, step: '0.01', inputmode: 'decimal' })),
        field('Return date', input('returnDate', { type: 'date' })),
        field('Reason', select('reason', REASONS.map((r) => [r, r])), { wide: true }),
        h('label', { class: 'check field-wide' }, h('input', { type: 'checkbox', name: 'notFromStock', id: 'return-not-from-stock' }),
          h('span', { text: 'Not from stock: these goods were never entered into this till (bought before it, or the supplier numbered the batch differently). Stock is not changed.' }))),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    const t = table([{ label: 'Date' }, { label: 'Supplier' }, { label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Qty', cls: 'num' }, { label: 'Credit', cls: 'num' }, { label: 'Reason' }, { label: 'Stock' }], { cls: 'return-table' });
    this.tbody = t.tbody;
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Supplier returns' }),
        h('p', { class: 'lead', text: 'Expired, damaged or recalled stock sent back, with the credit note expected.' }))),
      this.form,
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('list'), ' Latest returns'), t.wrap));
    this.form.elements.returnDate.value = todayIso();
  },

  update(s) {
    this.batches = s.batches;
    const keep = this.batchSelect.value;
    fill(this.batchSelect, h('option', { value: '', text: 'Type the details, or pick a batch…' }),
      s.batches.map((b) => h('option', { value: String(b.id), text: `${b.productName} · ${b.batchNo} · exp ${b.expiryDate} · ${b.qtyRemaining} left${b.fefoState === 'EXPIRED' ? ' (blocked)' : ''}` })));
    if (s.batches.some((b) => String(b.id) === keep)) this.batchSelect.value = keep;
    this.tbody.replaceChildren();
    if (!s.supplierReturns.length) emptyRow(this.tbody, 8, 'No supplier returns recorded yet.');
    for (const r of s.supplierReturns) {
      this.tbody.append(h('tr', { dataset: { notFromStock: r.notFromStock ? '1' : '0' } },
        h('td', { class: 'mono small', text: r.returnDate }),
        h('td', { text: r.supplierName }),
        h('td', { class: 'strong', text: r.medicineName }),
        h('td', { class: 'mono', text: r.batchNo || '—' }),
        h('td', { class: 'num', text: String(r.qty) }),
        h('td', { class: 'num mono', text: kes(r.creditValueKES) }),
        h('td', { text: r.reason }),
        h('td', {}, r.notFromStock ? badge('Not from stock', 'muted', 'circle-info') : badge('Taken off stock', 'green', 'boxes-stacked'))));
    }
  },

  pickBatch() {
    const b = (this.batches || []).find((x) => String(x.id) === this.batchSelect.value);
    if (!b) return;
    const f = this.form.elements;
    f.medicineName.value = b.productName;
    f.batchNo.value = b.batchNo;
    f.supplierName.value = b.supplierName || f.supplierName.value;
    f.qty.value = String(b.qtyRemaining);
    f.creditValueKES.value = String(Math.round(b.costPriceKES * b.qtyRemaining * 100) / 100);
    if (b.fefoState === 'EXPIRED') f.reason.value = 'Expired';
  },

  async save() {
    const v = formValues(this.form);
    const qty = Number(v.qty);
    const credit = Number(v.creditValueKES);
    const body = {
      returnDate: v.returnDate, supplierName: v.supplierName, medicineName: v.medicineName, batchNo: v.batchNo,
      qty: Number.isFinite(qty) && v.qty.trim() !== '' ? Math.trunc(qty) : 1,
      creditValueKES: Number.isFinite(credit) ? credit : 0, reason: v.reason,
      notFromStock: this.form.elements.notFromStock.checked,
    };
    await busy(this.saveBtn, async () => {
      try {
        await post('/api/supplier-return', body);
        this.msg.show(`Return of ${body.qty} × ${body.medicineName.trim()} to ${body.supplierName.trim()} recorded${body.notFromStock ? ' (not from stock; stock unchanged)' : ''}.`, 'ok');
        toast('Supplier return recorded');
        this.form.reset();
        this.form.elements.returnDate.value = todayIso();
        await reload();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
