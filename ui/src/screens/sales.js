// Sales: the most recent sales, the controlled-drugs register, and any receipt reprinted by its
// number through the engine's sale view.
import { h, icon, kes, field, input, messageBox, table, emptyRow, badge } from '../core/dom.js';
import { get, busy } from '../core/api.js';
import { showDocuments } from '../core/docview.js';
import { openRefund } from './refund.js';

export default {
  id: 'sales',
  title: 'Sales',
  navTitle: 'Sales & reprints',
  icon: 'receipt',

  mount(root) {
    this.msg = messageBox();
    this.receiptNo = input('receiptNo', { autocapitalize: 'characters', spellcheck: 'false', placeholder: 'e.g. PHM-2026-0001', maxlength: 40 });
    this.openBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('print'), h('span', { text: 'Open receipt' }));
    const form = h('form', { class: 'card', id: 'reprint-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.open(this.receiptNo.value, this.openBtn); } },
      h('h2', { class: 'card-title' }, icon('magnifying-glass'), ' Reprint a receipt'),
      h('div', { class: 'inline-form' }, field('Receipt number', this.receiptNo), this.openBtn),
      this.msg);

    const sales = table([
      { label: 'Receipt' }, { label: 'Time' }, { label: '{clientSingular}' }, { label: 'Payment' },
      { label: 'Items', cls: 'num' }, { label: 'VAT', cls: 'num' }, { label: 'Total', cls: 'num' }, { label: '' },
    ], { cls: 'sales-table' });
    this.salesBody = sales.tbody;
    const reg = table([
      { label: 'Time / receipt' }, { label: 'Item & batches' }, { label: 'Qty', cls: 'num' }, { label: '{clientSingular}' },
      { label: '{prescriberLabel}' }, { label: 'Balance after', cls: 'num' },
    ], { cls: 'register-table' });
    this.regBody = reg.tbody;

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Sales & reprints' }),
        h('p', { class: 'lead', text: 'The last 50 sales and the controlled / prescription register. Any receipt can be printed again.' }))),
      form,
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('clock-rotate-left'), ' Recent sales'), sales.wrap),
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('prescription-bottle-medical'), ' Controlled / prescription register (latest 60)'), reg.wrap));
  },

  update(s) {
    this.salesBody.replaceChildren();
    if (!s.recentSales.length) emptyRow(this.salesBody, 8, 'No sales recorded yet.');
    for (const sale of s.recentSales) {
      this.salesBody.append(h('tr', { dataset: { receipt: sale.receiptNo } },
        h('td', { class: 'mono strong', text: sale.receiptNo }),
        h('td', { class: 'small', text: String(sale.createdAt || '').slice(0, 16) }),
        h('td', {}, sale.clientName || h('span', { class: 'muted', text: 'Walk-in' }),
          sale.prescriberName ? h('div', { class: 'muted small', text: `Rx: ${sale.prescriberName}` }) : null),
        h('td', {}, sale.paymentMode, sale.refCode ? h('div', { class: 'mono small muted', text: sale.refCode }) : null),
        h('td', { class: 'num', text: String(sale.itemCount) }),
        h('td', { class: 'num mono', text: kes(sale.vat16KES) }),
        h('td', { class: 'num mono strong', text: kes(sale.totalKES) }),
        h('td', {}, h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'reprint', needs: 'canPrint' },
          onclick: (e) => this.open(sale.receiptNo, e.currentTarget) }, icon('print'), h('span', { text: 'Reprint' })),
        h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'refund', stockRight: 'canRefund' },
          onclick: () => openRefund(sale.receiptNo) }, icon('rotate-left'), h('span', { text: 'Refund' })))));
    }
    this.regBody.replaceChildren();
    if (!s.controlledLogs.length) emptyRow(this.regBody, 6, 'No controlled or prescription item dispensed yet.');
    for (const row of s.controlledLogs) {
      this.regBody.append(h('tr', {},
        h('td', {}, h('span', { class: 'small', text: String(row.dispensedAt || '').slice(0, 16) }), h('div', { class: 'mono strong small', text: row.receiptNo })),
        h('td', {}, h('strong', { text: row.productName }), ' ', badge('Rx', 'red'), h('div', { class: 'muted small', text: row.batchSummary })),
        h('td', { class: 'num strong', text: String(row.qty) }),
        h('td', {}, row.clientName, row.clientPhone ? h('div', { class: 'muted small', text: `+${row.clientPhone}` }) : null),
        h('td', { text: row.prescriberName }),
        h('td', { class: 'num mono strong', text: String(row.balanceAfter) })));
    }
  },

  async open(receiptNo, button) {
    this.msg.clear();
    // Receipt numbers are issued in capitals only, so a number typed in lower case still matches.
    const no = String(receiptNo || '').trim().toUpperCase();
    if (!no) {
      this.msg.show('Enter the receipt number printed on the receipt, for example PHM-2026-0001.');
      return;
    }
    await busy(button, async () => {
      try {
        const answer = await get(`/api/sale-view?no=${encodeURIComponent(no)}`);
        showDocuments(answer, 'Receipt reprint');
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
