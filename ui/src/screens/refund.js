// The refund window: a sale found by its receipt number refunded whole or by lines, each
// refunded unit back on the shelf or, marked unfit, into quarantine; the money refund with its
// mode and reference; the credit note shown at the end. Opened from the Sales screen and the
// counter.
import { h, icon, fill, kes, field, input, select, messageBox, toast } from '../core/dom.js';
import { get, post, busy, randomKey } from '../core/api.js';
import { reload } from '../core/state.js';
import { mayStock, showStockDocuments } from './stockmoves-shared.js';

const MODES = [['Cash', 'Cash'], ['M-Pesa reversal', 'M-Pesa reversal'], ['Card reversal', 'Card reversal'], ['Other', 'Other']];

let dialog = null;

function ensureDialog() {
  if (dialog) return dialog;
  dialog = h('dialog', { class: 'stock-dialog refund-dialog', id: 'refund-dialog', 'aria-labelledby': 'refund-title' });
  document.body.append(dialog);
  return dialog;
}

/** Opens the refund window, on `receiptNo` when given (the sale is then loaded at once). */
export function openRefund(receiptNo = '') {
  const dlg = ensureDialog();
  const msg = messageBox();
  const receipt = input('receiptNo', { autocapitalize: 'characters', spellcheck: 'false', placeholder: 'e.g. PHM-2026-0001', maxlength: 40, value: receiptNo });
  const findBtn = h('button', { type: 'submit', class: 'btn' }, icon('magnifying-glass'), h('span', { text: 'Find sale' }));
  const linesBox = h('div', { class: 'refund-lines' });
  const reason = input('reason', { maxlength: 200, placeholder: 'e.g. wrong strength dispensed' });
  const mode = select('refundMode', MODES);
  const ref = input('refundRef', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 60, placeholder: 'Reversal code' });
  const refField = field('Refund reference', ref, { hint: 'Required for every mode but cash.' });
  const total = h('strong', { class: 'mono refund-total', text: kes(0) });
  const refundBtn = h('button', { type: 'submit', class: 'btn btn-primary', disabled: true }, icon('rotate-left'), h('span', { text: 'Refund' }));
  const allowed = mayStock('canRefund');
  let sale = null;
  // One key per refund the user means: a retry of the same details after a lost answer is
  // answered with the same credit note instead of refunding twice.
  let key = randomKey();
  let keyFor = '';

  const rows = () => [...linesBox.querySelectorAll('[data-product]')];
  const recompute = () => {
    let sum = 0;
    for (const row of rows()) {
      const qty = Math.max(0, Math.trunc(Number(row.querySelector('input[name=qty]').value) || 0));
      sum += qty * Number(row.dataset.price);
    }
    total.textContent = kes(sum);
    refundBtn.disabled = !allowed || !sale || sum <= 0;
  };
  const showSale = (answer) => {
    sale = answer;
    fill(linesBox,
      h('p', { class: 'small muted' }, `Receipt ${answer.receiptNo}`, answer.clientName ? ` · ${answer.clientName}` : '', answer.createdAt ? ` · ${String(answer.createdAt).slice(0, 16)}` : ''),
      answer.lines.map((l) => h('div', { class: 'refund-line', dataset: { product: String(l.productId), price: String(l.unitPriceKES) } },
        h('div', { class: 'refund-line-name' }, h('strong', { text: l.productName }),
          h('div', { class: 'small muted', text: `${l.soldQty} sold · ${l.refundedQty} refunded before · ${kes(l.unitPriceKES)} each` })),
        h('label', { class: 'refund-qty' }, h('span', { class: 'small', text: 'Refund qty' }),
          h('input', { name: 'qty', type: 'number', min: 0, max: l.refundableQty, step: 1, inputmode: 'numeric', value: '0',
            disabled: l.refundableQty <= 0, 'aria-label': `Quantity of ${l.productName} to refund`, oninput: recompute })),
        h('label', { class: 'refund-unfit' }, h('input', { name: 'unfit', type: 'checkbox', disabled: l.refundableQty <= 0 }), h('span', { class: 'small', text: 'Unfit to resell' })))));
    if (answer.lines.every((l) => l.refundableQty <= 0)) msg.show(`Receipt ${answer.receiptNo} was already refunded in full.`);
    recompute();
  };
  const find = async () => {
    msg.clear();
    sale = null;
    fill(linesBox);
    recompute();
    const no = receipt.value.trim().toUpperCase();
    if (!no) return msg.show('Enter the receipt number printed on the receipt.');
    await busy(findBtn, async () => {
      try {
        showSale(await get(`/api/refundable?receiptNo=${encodeURIComponent(no)}`));
      } catch (err) {
        msg.show(err.message);
      }
    });
  };
  const submit = async () => {
    msg.clear();
    if (!sale) return;
    const lines = rows().map((row) => ({
      productId: Number(row.dataset.product),
      qty: Math.trunc(Number(row.querySelector('input[name=qty]').value) || 0),
      unfit: row.querySelector('input[name=unfit]').checked,
    })).filter((l) => l.qty > 0);
    if (!lines.length) return msg.show('Enter the quantity to refund on at least one line.');
    const body = { receiptNo: sale.receiptNo, lines, reason: reason.value.trim(), refundMode: mode.value, refundRef: ref.value.trim() };
    const text = JSON.stringify(body);
    if (text !== keyFor) {
      key = randomKey();
      keyFor = text;
    }
    await busy(refundBtn, async () => {
      try {
        const done = await post('/api/refund', body, { headers: { 'Idempotency-Key': key } });
        toast(`Refund ${done.creditNoteNo} recorded: ${kes(done.totalKES)}`);
        dlg.close();
        showStockDocuments(`Credit note ${done.creditNoteNo}`, [
          { label: 'Credit note (A4)', html: done.creditNoteHTML || '' },
          { label: '80 mm', text: done.thermal80mm || '' },
        ]);
        await reload();
      } catch (err) {
        msg.show(err.message);
      }
    });
  };
  const syncRef = () => { refField.hidden = mode.value === 'Cash'; };
  mode.addEventListener('change', syncRef);
  syncRef();

  fill(dlg,
    h('header', { class: 'docview-head' }, h('h2', { id: 'refund-title' }, icon('rotate-left'), ' Refund a sale'),
      h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'Close', onclick: () => dlg.close() }, icon('xmark'))),
    h('div', { class: 'stock-dialog-body' },
      h('form', { class: 'inline-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); find(); } }, field('Receipt number', receipt), findBtn),
      linesBox,
      h('form', { id: 'refund-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); submit(); } },
        h('div', { class: 'form-grid' },
          field('Reason', reason, { required: true, wide: true }),
          field('Money refunded by', mode),
          refField),
        allowed ? null : h('p', { class: 'msg msg-error', text: 'Your account may not refund sales. Ask a manager.' }),
        msg,
        h('div', { class: 'actions' }, h('span', {}, 'To refund: ', total), refundBtn))));
  if (!dlg.open) dlg.showModal();
  if (receipt.value.trim()) find();
  else receipt.focus();
  return dlg;
}
