// Counter: find items as you type or scan them, build the cart with quantities and dosage notes,
// take payment and the client and prescriber details, and complete the sale. The engine picks the
// batches (earliest expiry first) and may refuse the sale; its sentence is shown here as sent.
import { h, icon, fill, kes, money, field, input, messageBox, badge, normalizeSku, toast } from '../core/dom.js';
import { post, get, busy, randomKey } from '../core/api.js';
import { state, reload, say } from '../core/state.js';
import { showDocuments } from '../core/docview.js';
import { burstTracker, watchScanner } from '../core/scanner.js';
import { paymentPanel, cashPanel, fieldAtFault, markField, clearMarks } from './counter-payment.js';
import { setupNeeded, firstRunCard } from './settings.js';
import { openRefund } from './refund.js';

const MAX_RESULTS = 8;

const MODES = [
  { value: 'M-Pesa Till', label: 'M-Pesa Till', icon: 'mobile-screen-button', ref: 'M-Pesa confirmation code', ph: 'e.g. QK12AB34CD' },
  { value: 'Cash', label: 'Cash', icon: 'money-bill-wave', ref: 'Reference (optional for cash)', ph: 'Optional' },
  { value: 'SHA / Insurance Claim', label: 'SHA / Insurance', icon: 'hospital-user', ref: 'SHA / insurance claim number', ph: 'Claim or member number' },
  { value: 'Card', label: 'Card', icon: 'credit-card', ref: 'Card slip reference', ph: 'Approval or slip number' },
  { value: '', label: 'Other', icon: 'pen-to-square', ref: 'Payment reference', ph: 'Reference of the payment' },
];

/** Ranks products against the typed text: exact code, code prefix, name prefix, then anywhere. */
export function findProducts(products, text) {
  const q = text.trim().toLowerCase();
  if (!q) return [];
  const sku = normalizeSku(text).toLowerCase();
  const scored = [];
  for (const p of products) {
    const code = String(p.skuCode || '').toLowerCase();
    const name = String(p.productName || '').toLowerCase();
    const generic = String(p.genericName || '').toLowerCase();
    let score = -1;
    if (code === sku) score = 0;
    else if (code.startsWith(sku)) score = 1;
    else if (name.startsWith(q)) score = 2;
    else if (generic.startsWith(q)) score = 3;
    else if (name.includes(q) || generic.includes(q) || code.includes(sku)) score = 4;
    if (score >= 0) scored.push([score, p]);
  }
  scored.sort((a, b) => a[0] - b[0] || String(a[1].productName).localeCompare(String(b[1].productName)));
  return scored.slice(0, MAX_RESULTS).map(([, p]) => p);
}

/**
 * The batches the engine will take for `qty` of a product, in the order it takes them: earliest
 * expiry first among batches with stock that are neither expired nor quarantined (the state's
 * batch list is already in expiry order). Each entry is { batchNo, expiryDate, take }.
 */
export function fefoPlan(batches, productId, qty) {
  const plan = [];
  let left = qty;
  for (const b of batches || []) {
    if (left <= 0) break;
    if (b.productId !== productId || b.fefoState === 'EXPIRED') continue;
    const stock = Number(b.qtyRemaining) || 0;
    if (stock <= 0) continue;
    const take = Math.min(stock, left);
    plan.push({ batchNo: b.batchNo, expiryDate: b.expiryDate, take });
    left -= take;
  }
  return plan;
}

export default {
  id: 'counter',
  title: 'Counter',
  icon: 'cash-register',

  mount(root) {
    this.root = root;
    this.cart = [];
    this.mode = MODES[0];
    this.saleKey = null; // the Idempotency-Key of the current cart, made at its first submission
    this.highlight = 0;
    this.results = [];

    // Search and scan
    this.search = h('input', { type: 'search', id: 'counter-search', name: 'search', autocomplete: 'off', enterkeyhint: 'go',
      'data-v-ph': 'Name, generic name or code of the {itemSingular} — or scan its barcode', 'aria-controls': 'counter-results' });
    this.burst = burstTracker(this.search);
    this.resultList = h('ul', { class: 'results', id: 'counter-results', role: 'listbox', 'aria-label': 'Matching items' });
    this.searchMsg = messageBox();
    this.search.addEventListener('input', () => this.renderResults());
    this.search.addEventListener('keydown', (e) => this.onSearchKey(e));

    // Cart
    this.cartList = h('ol', { class: 'cart', 'aria-label': 'Cart' });
    this.cartCount = h('span', { class: 'count-pill', text: '0' });
    this.totals = h('dl', { class: 'totals' });
    this.clearBtn = h('button', { type: 'button', class: 'btn btn-ghost btn-small', onclick: () => this.cancelSale() }, icon('trash-can'), h('span', { text: 'Clear' }));

    // Payment and people
    this.modeGroup = h('div', { class: 'mode-group', role: 'radiogroup', 'aria-label': 'Payment mode' },
      MODES.map((m) => h('button', { type: 'button', role: 'radio', class: 'mode', dataset: { mode: m.label }, 'aria-checked': 'false', onclick: () => this.setMode(m) },
        icon(m.icon), h('span', { text: m.label }))));
    this.otherMode = input('paymentModeOther', { placeholder: 'e.g. Bank transfer, Airtel Money', maxlength: 60 });
    this.otherField = field('Payment mode', this.otherMode);
    this.ref = input('refCode', { autocapitalize: 'characters', spellcheck: 'false', maxlength: 60 });
    this.refField = field('Reference', this.ref);
    // Payment through the gateways; a verified reference lands in the reference field.
    this.collect = paymentPanel({
      total: () => this.grandTotal || 0,
      phone: () => this.clientPhone.value,
      onVerified: (reference) => { this.ref.value = reference; this.refusal.clear(); },
    });
    this.cash = cashPanel({ total: () => this.grandTotal || 0 });
    // Saved customers are offered as the name is typed; choosing one fills the phone too.
    this.customerList = h('datalist', { id: 'counter-customers' });
    this.clientName = input('clientName', { autocomplete: 'off', maxlength: 120, list: 'counter-customers' });
    this.clientName.addEventListener('input', () => this.fillSavedCustomer());
    this.clientPhone = input('clientPhone', { type: 'tel', inputmode: 'tel', maxlength: 20, placeholder: '07xx xxx xxx' });
    this.prescriber = input('prescriberName', { maxlength: 120 });
    this.notes = input('notes', { maxlength: 200, placeholder: 'Optional' });
    this.clientField = field('{clientSingular} name', this.clientName);
    this.prescriberField = field('{prescriberLabel} name', this.prescriber,
      { hint: 'Needed: a controlled / prescription item is in the cart.' });
    this.prescriberField.classList.add('is-required');
    this.refusal = messageBox();
    this.payTotal = h('strong', { class: 'pay-total mono', 'data-pay-total': '', text: kes(0) });
    this.completeBtn = h('button', { type: 'submit', class: 'btn btn-primary btn-block btn-large', id: 'complete-sale', 'data-needs': 'canCreate' },
      icon('circle-check'), h('span', { class: 'label', text: 'Complete sale' }));

    const form = h('form', { class: 'card pay-card', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.complete(); } },
      h('h2', { class: 'card-title' }, icon('wallet'), ' Payment'),
      this.modeGroup, this.otherField, this.collect.el, this.refField, this.cash.el,
      h('h2', { class: 'card-title' }, icon('user'), ' ', h('span', { 'data-v': '{clientSingular}', text: 'Client' })),
      h('div', { class: 'form-grid' }, this.clientField, field('Phone', this.clientPhone), this.prescriberField, field('Counter notes', this.notes)),
      this.customerList,
      // The total, a refusal and the button stay together at the foot of the card, in view
      // however long the cart is.
      h('div', { class: 'pay-foot' },
        h('div', { class: 'pay-total-row' }, h('span', { text: 'Total' }), this.payTotal),
        this.refusal, this.completeBtn));
    for (const el of [this.ref, this.clientName, this.clientPhone, this.prescriber, this.otherMode])
      el.addEventListener('input', () => markField(el, false));

    root.append(
      h('div', { class: 'screen-head' },
        h('div', {}, h('h1', { text: 'Counter' }),
          h('p', { class: 'lead', 'data-v': 'Dispense {itemPlural}. Batches are taken earliest expiry first; expired and quarantined stock is blocked.' })),
        h('button', { type: 'button', class: 'btn', id: 'counter-refund', dataset: { stockRight: 'canRefund' }, onclick: () => openRefund() }, icon('rotate-left'), h('span', { text: 'Refund a receipt' }))),
      h('div', { class: 'counter-grid' },
        h('div', { class: 'counter-left' },
          h('section', { class: 'card' },
            h('label', { class: 'card-title', for: 'counter-search' }, icon('barcode'), ' ', h('span', { 'data-v': 'Find {itemSingular}' })),
            h('div', { class: 'search-box' }, icon('magnifying-glass', 'search-icon'), this.search),
            this.searchMsg, this.resultList),
          h('section', { class: 'card' },
            h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('basket-shopping'), ' Cart ', this.cartCount), this.clearBtn),
            this.cartList, this.totals)),
        form));

    this.firstRun = firstRunCard(() => this.renderFirstRun());
    root.prepend(this.firstRun);
    this.setMode(MODES[0]);
    this.renderCart();
    watchScanner(() => !root.hidden && root.isConnected && !document.querySelector('dialog[open]'), (code) => this.scan(code));
  },

  show() {
    this.renderFirstRun();
    this.focusSearch();
    this.loadCustomers();
  },

  // Ready for the next scan at a till; on touch screens the keyboard opens only when asked.
  focusSearch() {
    if (matchMedia('(pointer: fine)').matches) setTimeout(() => this.search.focus(), 0);
  },

  // A new outlet still holding the sample details fills in its own before the first sale.
  renderFirstRun() {
    const needed = setupNeeded(state()?.settings);
    this.firstRun.hidden = !needed;
    this.root.querySelector('.counter-grid').hidden = needed;
  },

  async loadCustomers() {
    try {
      const answer = await get('/api/zarvik/customers');
      this.customers = Array.isArray(answer.customers) ? answer.customers.filter((c) => c && typeof c.name === 'string') : [];
    } catch {
      this.customers = [];
    }
    fill(this.customerList, this.customers.slice(0, 500).map((c) =>
      h('option', { value: c.name, text: c.phone ? `${c.name} · ${c.phone}` : c.name })));
  },

  fillSavedCustomer() {
    const typed = this.clientName.value.trim().toLowerCase();
    const found = typed && (this.customers || []).find((c) => c.name.trim().toLowerCase() === typed);
    if (found && !this.clientPhone.value && typeof found.phone === 'string') this.clientPhone.value = found.phone;
  },

  update() {
    this.renderFirstRun();
    // Stock figures and names change with every snapshot; quantities typed stay.
    this.cart = this.cart.filter((line) => this.product(line.productId));
    // A refresh never pulls a quantity or dosage field away from under the cashier's fingers.
    if (!this.cartList.contains(document.activeElement)) this.renderCart();
    if (this.search.value) this.renderResults();
  },

  product(id) {
    return (state()?.products || []).find((p) => p.id === id);
  },

  // ---- search --------------------------------------------------------------------------------

  renderResults() {
    this.searchMsg.clear();
    this.results = findProducts(state()?.products || [], this.search.value);
    this.highlight = 0;
    if (this.search.value.trim() && !this.results.length) {
      fill(this.resultList, h('li', { class: 'results-empty', text: say('No {itemSingular} matches that text.') }));
      return;
    }
    fill(this.resultList, this.results.map((p, i) => {
      const usable = Number(p.availQty) || 0;
      return h('li', { role: 'option', class: `result${i === this.highlight ? ' is-hl' : ''}${usable <= 0 ? ' is-out' : ''}`,
        'aria-selected': String(i === this.highlight), dataset: { sku: p.skuCode },
        onmousedown: (e) => e.preventDefault(), onclick: (e) => this.addProduct(p, e.pointerType === 'touch') },
      h('div', { class: 'result-main' },
        h('strong', { text: p.productName }), p.isControlled ? badge('Rx', 'red') : null,
        h('small', {}, h('span', { class: 'mono', text: p.skuCode }), p.genericName ? ` · ${p.genericName}` : '', ` · ${p.unitLabel}`)),
      h('div', { class: 'result-side' },
        h('strong', { text: kes(p.sellPriceKES) }),
        h('small', { class: usable > 0 ? 'ok-text' : 'bad-text', text: usable > 0 ? `${usable} usable` : (p.expiredQty > 0 ? 'only blocked stock' : 'out of stock') })));
    }));
  },

  moveHighlight(step) {
    if (!this.results.length) return;
    this.highlight = (this.highlight + step + this.results.length) % this.results.length;
    [...this.resultList.children].forEach((li, i) => {
      li.classList.toggle('is-hl', i === this.highlight);
      li.setAttribute('aria-selected', String(i === this.highlight));
      if (i === this.highlight) li.scrollIntoView({ block: 'nearest' });
    });
  },

  onSearchKey(e) {
    if (e.key === 'ArrowDown') { e.preventDefault(); this.moveHighlight(1); return; }
    if (e.key === 'ArrowUp') { e.preventDefault(); this.moveHighlight(-1); return; }
    if (e.key === 'Escape') { this.search.value = ''; this.renderResults(); return; }
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const text = this.search.value;
    if (!text.trim()) return;
    // A scanner types the whole code in one burst: only an exact code may then be added.
    if (this.burst.isBurst(e.timeStamp)) {
      this.scan(text);
      return;
    }
    const exact = (state()?.products || []).find((p) => p.skuCode === normalizeSku(text));
    const chosen = exact || this.results[this.highlight];
    if (chosen) this.addProduct(chosen);
  },

  scan(code) {
    const sku = normalizeSku(code);
    const product = (state()?.products || []).find((p) => p.skuCode === sku);
    this.burst.reset();
    if (!product) {
      this.searchMsg.show(say(`No {itemSingular} has the code ${sku}. Register it in the catalogue first.`));
      return;
    }
    this.addProduct(product);
    toast(`Scanned ${product.productName}`);
  },

  // `byTouch`: a tap on a result. The search box then gives its focus up, so a phone's keyboard
  // does not come back over the cart after every item.
  addProduct(p, byTouch = false) {
    const line = this.cart.find((l) => l.productId === p.id);
    if (line) line.qty += 1;
    else this.cart.push({ productId: p.id, qty: 1, dosageNote: p.defaultDosage || '' });
    this.search.value = '';
    this.renderResults();
    this.refusal.clear();
    this.renderCart();
    if (byTouch) this.search.blur();
    else this.search.focus();
  },

  // ---- cart ----------------------------------------------------------------------------------

  renderCart() {
    this.cartCount.textContent = String(this.cart.length);
    this.clearBtn.hidden = !this.cart.length;
    if (!this.cart.length) {
      fill(this.cartList, h('li', { class: 'cart-empty' }, icon('basket-shopping'),
        h('span', { 'data-v': 'The cart is empty. Type a name above or scan a barcode.', text: 'The cart is empty. Type a name above or scan a barcode.' })));
    } else {
      fill(this.cartList, this.cart.map((line) => this.cartLine(line)));
    }
    this.renderTotals();
    this.prescriberField.hidden = !this.hasControlled();
    this.clientField.classList.toggle('is-required', this.hasControlled());
  },

  cartLine(line) {
    const p = this.product(line.productId);
    const qty = h('input', { type: 'number', min: 1, step: 1, inputmode: 'numeric', value: line.qty, class: 'qty-input', 'aria-label': `Quantity of ${p.productName}` });
    const total = h('strong', { class: 'line-total mono' });
    const stockNote = h('small', { class: 'stock-note' });
    const batchNote = h('small', { class: 'batch-note', dataset: { fefo: '' } });
    const refreshLine = () => {
      total.textContent = kes(line.qty * (Number(p.sellPriceKES) || 0));
      const usable = Number(p.availQty) || 0;
      stockNote.className = 'stock-note';
      if (usable <= 0) {
        stockNote.classList.add('bad-text');
        stockNote.textContent = p.expiredQty > 0 ? 'Only expired / quarantined stock on the shelf' : 'Out of stock';
      } else if (line.qty > usable) {
        stockNote.classList.add('warn-text');
        stockNote.textContent = `Only ${usable} usable in stock`;
      } else {
        stockNote.textContent = `${usable} usable${p.nextExpiry ? ` · next expiry ${p.nextExpiry}` : ''}`;
      }
      const plan = fefoPlan(state()?.batches, p.id, line.qty);
      batchNote.hidden = !plan.length;
      batchNote.textContent = plan.length ? `Batch ${plan.map((b) => `${b.batchNo} (exp. ${b.expiryDate}${plan.length > 1 ? `, ${b.take}` : ''})`).join(' + ')}` : '';
      this.renderTotals();
    };
    const setQty = (n) => {
      line.qty = Math.max(1, Math.floor(Number(n) || 1));
      qty.value = String(line.qty);
      refreshLine();
    };
    qty.addEventListener('input', () => {
      const n = Math.floor(Number(qty.value));
      if (Number.isFinite(n) && n >= 1) { line.qty = n; refreshLine(); }
    });
    qty.addEventListener('change', () => setQty(qty.value));
    const dosage = h('input', { type: 'text', class: 'dosage-input', value: line.dosageNote, maxlength: 160,
      placeholder: p.defaultDosage || 'e.g. 1 tablet three times a day after meals', 'aria-label': `Dosage for ${p.productName}` });
    dosage.addEventListener('input', () => { line.dosageNote = dosage.value; });
    const dosageList = p.defaultDosage && p.defaultDosage !== line.dosageNote
      ? h('button', { type: 'button', class: 'chip', onclick: () => { dosage.value = p.defaultDosage; line.dosageNote = p.defaultDosage; } }, icon('rotate-left'), ' Default: ', p.defaultDosage)
      : null;
    const li = h('li', { class: 'cart-line', dataset: { productId: String(p.id), sku: p.skuCode } },
      h('div', { class: 'cart-main' },
        h('strong', { text: p.productName }), p.isControlled ? badge('Rx', 'red') : null,
        h('small', { class: 'muted' }, h('span', { class: 'mono', text: p.skuCode }), ` · ${kes(p.sellPriceKES)} / ${p.unitLabel}`, p.taxMode === 'VAT16' ? ' · 16% VAT' : ''),
        stockNote, batchNote),
      h('div', { class: 'qty' },
        h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'One less', onclick: () => setQty(line.qty - 1) }, icon('minus')),
        qty,
        h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'One more', onclick: () => setQty(line.qty + 1) }, icon('plus'))),
      total,
      h('button', { type: 'button', class: 'btn btn-ghost icon-only remove', 'aria-label': `Remove ${p.productName}`,
        onclick: () => { this.cart = this.cart.filter((l) => l !== line); this.refusal.clear(); this.renderCart(); } }, icon('xmark')),
      h('div', { class: 'dosage' }, h('label', {}, icon('prescription'), h('span', { text: 'Dosage' }), dosage), dosageList));
    refreshLine();
    return li;
  },

  hasControlled() {
    return this.cart.some((l) => this.product(l.productId)?.isControlled);
  },

  renderTotals() {
    let exempt = 0, net = 0, vat = 0;
    for (const line of this.cart) {
      const p = this.product(line.productId);
      if (!p) continue;
      const total = line.qty * (Number(p.sellPriceKES) || 0);
      if (p.taxMode === 'VAT16') {
        net += total / 1.16;
        vat += total - total / 1.16;
      } else exempt += total;
    }
    const grand = exempt + net + vat;
    this.grandTotal = grand;
    fill(this.totals,
      h('div', {}, h('dt', { text: 'Exempt / zero-rated' }), h('dd', { class: 'mono', text: money(exempt) })),
      h('div', {}, h('dt', { text: 'VATable net' }), h('dd', { class: 'mono', text: money(net) })),
      h('div', {}, h('dt', { text: 'VAT 16%' }), h('dd', { class: 'mono', text: money(vat) })),
      h('div', { class: 'grand' }, h('dt', { text: 'Total' }), h('dd', { class: 'mono', 'data-cart-total': '', text: kes(grand) })));
    this.completeBtn.querySelector('.label').textContent = this.cart.length ? `Complete sale · ${kes(grand)}` : 'Complete sale';
    this.payTotal.textContent = kes(grand);
    this.cash?.update();
  },

  // ---- payment -------------------------------------------------------------------------------

  setMode(mode) {
    this.mode = mode;
    for (const b of this.modeGroup.children) b.setAttribute('aria-checked', String(b.dataset.mode === mode.label));
    this.otherField.hidden = mode.value !== '';
    this.collect.setMode(mode.label);
    this.cash.setShown(mode.value === 'Cash');
    markField(this.ref, false);
    const label = this.refField.querySelector('label');
    label.textContent = mode.ref;
    this.ref.placeholder = mode.ph;
  },

  paymentMode() {
    return this.mode.value || this.otherMode.value.trim() || 'Other';
  },

  newCart() {
    this.cart = [];
    this.saleKey = null;
    for (const el of [this.ref, this.clientName, this.clientPhone, this.prescriber, this.notes, this.otherMode]) el.value = '';
    this.setMode(MODES[0]);
    this.collect.reset();
    this.cash.reset();
    this.refusal.clear();
    clearMarks(this.root);
    this.renderCart();
  },

  // Clearing the cart by hand ends the sale too: the next scan goes to the search box.
  cancelSale() {
    this.newCart();
    this.focusSearch();
  },

  // A refusal is shown beside the button and the field it is about is marked.
  refuse(message, fieldEl = null) {
    this.refusal.show(message);
    clearMarks(this.root);
    const el = fieldEl || fieldAtFault(message, { ref: this.ref, client: this.clientName, phone: this.clientPhone, prescriber: this.prescriber, cash: this.cash.input });
    if (el && !el.closest('[hidden]')) markField(el, true);
  },

  async complete() {
    this.refusal.clear();
    clearMarks(this.root);
    if (!this.cart.length) {
      this.refuse('Add at least one item to the cart first.');
      return;
    }
    const cashProblem = this.mode.value === 'Cash' ? this.cash.problem() : '';
    if (cashProblem) {
      this.refuse(cashProblem, this.cash.input);
      return;
    }
    const body = {
      items: this.cart.map((l) => ({ productId: l.productId, qty: l.qty, dosageNote: l.dosageNote })),
      paymentMode: this.paymentMode(),
      refCode: this.ref.value,
      clientName: this.clientName.value,
      clientPhone: this.clientPhone.value,
      prescriberName: this.prescriber.value,
      notes: this.notes.value,
    };
    // One key per cart, kept through refusals and retries and replaced only by a new cart: a
    // retry after a lost answer is recognised by the engine and answered with the sale it already
    // stored, and a cart changed after such a loss is refused instead of being sold twice.
    if (!this.saleKey) this.saleKey = randomKey();
    await busy(this.completeBtn, async () => {
      try {
        const answer = await post('/api/sale', body, { headers: { 'Idempotency-Key': this.saleKey } });
        const change = this.mode.value === 'Cash' ? this.cash.changeText() : '';
        this.newCart();
        showDocuments(answer, 'Sale completed');
        // When the documents close, the next scan lands in the search box, never in a payment field.
        document.querySelector('dialog.docview')?.addEventListener('close', () => this.focusSearch(), { once: true });
        this.focusSearch();
        if (change) toast(change);
        toast(`Sale ${answer.receiptNo} recorded`);
        reload().catch(() => {});
      } catch (err) {
        if (err.unreachable) {
          this.refuse('The till did not answer, so the sale may not be recorded. The cart is kept: press Complete sale again to retry; the sale will not be recorded twice.');
        } else if (err.status === 409) {
          this.refuse(`${err.message} Find its receipt under Sales & reprints, or clear the cart to start a new sale.`);
        } else {
          this.refuse(err.message);
        }
      }
    });
  },
};
