// The sale documents window: official receipt, bag labels and the 80 mm thermal text of one sale,
// each printable. Used after a sale and when a receipt is reprinted.
import { h, icon, fill, fitDocument, uniquifyIds, toast } from './dom.js';
import { printDocument } from './print.js';
import { get, post, busy } from './api.js';
import { qrSvg } from './qr.js';

let dialog = null;

function ensureDialog() {
  if (dialog) return dialog;
  dialog = h('dialog', { class: 'docview', 'aria-labelledby': 'docview-title' });
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    closeDocuments();
  });
  document.body.append(dialog);
  return dialog;
}

export function closeDocuments() {
  if (dialog && dialog.open) dialog.close();
}

// The QR code of a signed tax invoice under the on-screen roll receipt (the printer draws its own).
function thermalQr(text) {
  if (!text) return null;
  try {
    const svg = qrSvg(text, { label: `QR code of ${text}` });
    svg.classList.add('thermal-qr');
    return svg;
  } catch {
    return null;
  }
}

// Where the sale's tax invoice stands. A receipt printed before KRA signed the invoice is not a
// tax invoice; once it is signed the signed receipt can be opened and printed again from here.
function taxInvoiceNote(answer) {
  const etims = answer.etims;
  if (!etims || !etims.status || etims.status === 'none') return null;
  if (etims.status === 'sent') {
    return h('p', { class: 'docview-etims is-sent', dataset: { etimsStatus: 'sent' } }, icon('circle-check'),
      h('span', { text: `KRA tax invoice signed (control unit receipt ${etims.receiptNo || ''}${etims.totalReceiptNo ? `/${etims.totalReceiptNo}` : ''}).` }));
  }
  const refused = etims.status === 'refused';
  const msg = h('span', { class: 'docview-etims-msg', role: 'status' });
  const reprint = h('button', { type: 'button', class: 'btn btn-small', 'data-action': 'reprint-signed' }, icon('rotate'), h('span', { text: 'Reprint when signed' }));
  reprint.addEventListener('click', () => busy(reprint, async () => {
    msg.textContent = '';
    try {
      const fresh = await get(`/api/sale-view?no=${encodeURIComponent(answer.receiptNo || '')}`);
      if (fresh.etims && fresh.etims.status === 'sent') {
        showDocuments(fresh, 'Signed receipt');
        toast('The tax invoice is signed: print the receipt again.');
      } else if (fresh.etims && fresh.etims.status === 'refused') {
        msg.textContent = `KRA refused it: ${fresh.etims.message || 'no reason given'}. Resend it from System › KRA eTIMS after the fix.`;
      } else {
        msg.textContent = 'Still waiting for KRA. Try again in a moment.';
      }
    } catch (err) {
      msg.textContent = err.message;
    }
  }));
  const text = refused
    ? `Tax invoice not issued: KRA refused it${etims.message ? ` (${etims.message})` : ''}. This receipt is not a tax invoice.`
    : 'Tax invoice pending: KRA has not signed this invoice yet, so this receipt is not a tax invoice.';
  return h('div', { class: `docview-etims ${refused ? 'is-refused' : 'is-waiting'}`, dataset: { etimsStatus: etims.status } },
    icon(refused ? 'triangle-exclamation' : 'hourglass-half'), h('span', { text }), reprint, msg);
}

/**
 * Shows the three documents of a sale answer ({receiptNo, officialHTML, labelsHTML, thermal80mm}).
 * `heading` names the occasion ("Sale completed", "Receipt reprint").
 */
export function showDocuments(answer, heading) {
  const dlg = ensureDialog();
  const docs = [
    { id: 'official', label: 'Official receipt', icon: 'file-invoice', paper: 'a4', paperLabel: 'Print A4',
      make: () => paper(answer.officialHTML || '') },
    { id: 'labels', label: 'Bag labels', icon: 'tags', paper: 'a4', paperLabel: 'Print labels (A4)',
      make: () => paper(answer.labelsHTML || '') },
    { id: 'thermal', label: '80 mm thermal', icon: 'receipt', paper: 'roll80', paperLabel: 'Print 80 mm roll',
      make: () => h('div', { class: 'thermal-sheet' }, h('div', { class: 'thermal-roll' },
        h('pre', { class: 'thermal-text', text: answer.thermal80mm || '' }), thermalQr(answer.receiptQr))) },
  ];
  const body = h('div', { class: 'docview-body' });
  const paper = (html) => {
    const doc = uniquifyIds(h('div', { class: 'doc-html', html }));
    fitDocument(body, doc);
    return doc;
  };
  const printBtn = h('button', { type: 'button', class: 'btn btn-primary', 'data-action': 'print' });
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  let active = docs[0];
  const rendered = new Map();

  const show = (doc) => {
    active = doc;
    if (!rendered.has(doc.id)) rendered.set(doc.id, doc.make());
    fill(body, rendered.get(doc.id));
    body.scrollTop = 0;
    for (const tab of tabs.children) tab.setAttribute('aria-selected', String(tab.dataset.doc === doc.id));
    fill(printBtn, icon('print'), h('span', { text: doc.paperLabel }));
  };
  for (const doc of docs) {
    tabs.append(h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { doc: doc.id }, onclick: () => show(doc) },
      icon(doc.icon), h('span', { text: doc.label })));
  }
  printBtn.addEventListener('click', () => {
    const node = rendered.get(active.id);
    printDocument(node, active.paper, `${answer.receiptNo || 'Receipt'} - ${active.label}`);
  });

  // The 80 mm text straight to the default receipt printer (the engine's print route), no browser dialog.
  const receiptMsg = h('span', { class: 'docview-receipt-msg small', role: 'status' });
  const receiptBtn = h('button', { type: 'button', class: 'btn', 'data-action': 'print-receipt' }, icon('receipt'), h('span', { text: 'Receipt printer' }));
  receiptBtn.addEventListener('click', () => busy(receiptBtn, async () => {
    receiptMsg.textContent = '';
    try {
      const sent = await post('/api/zarvik/hardware/print', { content: answer.thermal80mm || '', content58mm: answer.thermal58mm || '', qr: answer.receiptQr || '', kind: 'receipt', title: `Receipt ${answer.receiptNo || ''}`.trim() });
      toast(sent.message || 'Sent to the receipt printer.');
    } catch (err) {
      receiptMsg.textContent = err.message;
    }
  }));
  receiptBtn.disabled = !answer.thermal80mm;

  fill(dlg,
    h('header', { class: 'docview-head' },
      h('div', {},
        h('h2', { id: 'docview-title', text: heading }),
        h('p', { class: 'docview-no' }, 'Receipt ', h('strong', { class: 'mono', 'data-receipt-no': '', text: answer.receiptNo || '' }))),
      h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'Close', onclick: closeDocuments }, icon('xmark'))),
    taxInvoiceNote(answer),
    h('div', { class: 'docview-bar' }, tabs, printBtn),
    body,
    h('footer', { class: 'docview-foot' },
      receiptMsg, receiptBtn,
      h('button', { type: 'button', class: 'btn', onclick: closeDocuments }, icon('check'), h('span', { text: 'Done' }))));
  show(docs[0]);
  if (!dlg.open) dlg.showModal();
  return dlg;
}
