// Stock take: a count over all stock, a category or a list of products. The sheet lists each
// batch with its expected quantity hidden unless asked for (a blind count); counts are saved
// part-way and resumed from any device (the last save of a batch wins, with who and when).
// Reviewing shows the variance of each counted batch against the stock when it was counted, in
// units and at unit cost; approving writes one adjustment per differing batch, each with its
// reason.
import { h, icon, fill, kes, field, select, messageBox, table, emptyRow, toast, normalizeSku } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { reload } from '../core/state.js';
import { onStaff } from '../core/staff.js';
import { mayStock, ADJUST_REASONS } from './stockmoves-shared.js';

export default {
  id: 'stocktake',
  title: 'Stock take',
  navTitle: 'Stock take',
  icon: 'clipboard-check',

  mount(root) {
    this.root = root;
    this.msg = messageBox();
    this.scope = select('scope', [['all', 'All stock'], ['category', 'One category'], ['products', 'Chosen products']]);
    this.category = h('select', { name: 'category', 'aria-label': 'Category' });
    this.products = h('select', { name: 'productIds', multiple: true, size: 6, 'aria-label': 'Products to count' });
    this.categoryField = field('Category', this.category);
    this.productsField = field('Products (hold Ctrl to pick several)', this.products, { wide: true });
    const syncScope = () => {
      this.categoryField.hidden = this.scope.value !== 'category';
      this.productsField.hidden = this.scope.value !== 'products';
    };
    this.scope.addEventListener('change', syncScope);
    syncScope();
    this.startBtn = h('button', { type: 'submit', class: 'btn btn-primary', dataset: { stockRight: 'canAdjustStock' } }, icon('play'), h('span', { text: 'Start count' }));
    this.startCard = h('form', { class: 'card', id: 'count-start', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.start(); } },
      h('h2', { class: 'card-title' }, icon('clipboard-list'), ' Start a stock take'),
      h('p', { class: 'muted small', text: 'Sales go on while you count: each batch is compared with its stock at the moment it was counted.' }),
      h('div', { class: 'form-grid' }, field('Count', this.scope), this.categoryField, this.productsField),
      h('div', { class: 'actions' }, this.startBtn));

    this.head = h('div', { class: 'count-head' });
    this.scan = h('input', { type: 'search', id: 'count-scan', autocomplete: 'off', spellcheck: 'false', placeholder: 'Scan or type a code, then Enter', 'aria-label': 'Scan or type a product code' });
    this.scan.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      this.jumpTo(this.scan.value);
    });
    this.showExpected = h('input', { type: 'checkbox', id: 'count-show-expected', onchange: () => this.load() });
    this.sheet = table([{ label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Expiry' }, { label: 'Expected', cls: 'num col-expected' },
      { label: 'Counted', cls: 'num' }, { label: 'Last saved' }], { cls: 'count-sheet cards-on-phone' });
    this.saveBtn = h('button', { type: 'button', class: 'btn', dataset: { stockRight: 'canAdjustStock' }, onclick: (e) => this.save(e.currentTarget) }, icon('floppy-disk'), h('span', { text: 'Save counts' }));
    this.reviewBtn = h('button', { type: 'button', class: 'btn btn-primary', dataset: { stockRight: 'canAdjustStock' }, onclick: (e) => this.review(e.currentTarget) }, icon('scale-balanced'), h('span', { text: 'Close & review variances' }));
    this.sheetCard = h('section', { class: 'card', id: 'count-sheet-card' },
      this.head,
      h('div', { class: 'count-tools' }, this.scan,
        h('label', { class: 'check', for: 'count-show-expected' }, this.showExpected, h('span', { text: 'Show expected quantities' }))),
      this.sheet.wrap,
      h('div', { class: 'actions' }, this.saveBtn, this.reviewBtn));

    this.variance = table([{ label: '{itemSingular}' }, { label: 'Batch' }, { label: 'Expected', cls: 'num' }, { label: 'Counted', cls: 'num' },
      { label: 'Variance', cls: 'num' }, { label: 'Value', cls: 'num' }, { label: 'Reason' }], { cls: 'variance-table cards-on-phone' });
    this.varianceTotal = h('strong', { class: 'mono' });
    this.approveBtn = h('button', { type: 'button', class: 'btn btn-primary', dataset: { stockRight: 'canApproveCount' }, onclick: (e) => this.approve(e.currentTarget) }, icon('check-double'), h('span', { text: 'Approve & adjust stock' }));
    this.reviewCard = h('section', { class: 'card', id: 'count-review', hidden: true },
      h('h2', { class: 'card-title' }, icon('scale-balanced'), ' Variances'),
      h('p', { class: 'small muted', text: 'Each counted batch against its stock when it was counted. A line that differs needs a reason; approving writes one adjustment for it.' }),
      this.variance.wrap,
      h('p', {}, 'Total variance at cost: ', this.varianceTotal),
      h('p', { class: 'small muted', 'data-no-approve': '', text: 'Approving needs the approve-count right: ask a manager.' }),
      h('div', { class: 'actions' }, h('button', { type: 'button', class: 'btn', onclick: () => { this.reviewCard.hidden = true; } }, h('span', { text: 'Back to counting' })), this.approveBtn));

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Stock take' }),
        h('p', { class: 'lead', text: 'Count the shelves, save as you go, then review and approve the differences.' }))),
      this.msg, this.startCard, this.sheetCard, this.reviewCard);
    onStaff(() => this.rights());
  },

  update(s) {
    const cats = [...new Set(s.products.map((p) => String(p.categoryName || '').trim()).filter(Boolean))].sort();
    const keepCat = this.category.value;
    fill(this.category, cats.map((c) => h('option', { value: c, text: c })));
    if (cats.includes(keepCat)) this.category.value = keepCat;
    const picked = new Set([...this.products.selectedOptions].map((o) => o.value));
    fill(this.products, s.products.map((p) => h('option', { value: String(p.id), text: `${p.productName} (${p.skuCode})`, selected: picked.has(String(p.id)) })));
    this.productList = s.products;
  },

  show() {
    this.load();
  },

  rights() {
    this.root.querySelector('[data-no-approve]').hidden = mayStock('canApproveCount');
  },

  async load() {
    try {
      const answer = await get(`/api/stock-count${this.showExpected.checked ? '?showExpected=1' : ''}`);
      this.render(answer.count);
    } catch (err) {
      this.msg.show(err.message);
    }
  },

  render(count) {
    this.count = count;
    this.startCard.hidden = Boolean(count);
    this.sheetCard.hidden = !count;
    if (!count) this.reviewCard.hidden = true;
    this.rights();
    if (!count) return;
    const counted = count.lines.filter((l) => l.counted).length;
    const scope = count.category ? `category ${count.category}` : count.productIds.length ? `${count.productIds.length} chosen products` : 'all stock';
    fill(this.head, h('h2', { class: 'card-title' }, icon('clipboard-check'), ` Count ${count.countId} · ${scope}`),
      h('p', { class: 'small muted', 'data-count-progress': '', text: `Started ${String(count.startedAt).slice(0, 16)} by ${count.startedBy || '—'} · ${counted} of ${count.lines.length} batches counted` }));
    const show = this.showExpected.checked;
    this.sheet.wrap.classList.toggle('hide-expected', !show);
    this.sheet.tbody.replaceChildren();
    if (!count.lines.length) emptyRow(this.sheet.tbody, 6, 'No batch in this count.');
    for (const l of count.lines) {
      const qty = h('input', { type: 'number', min: 0, step: 1, inputmode: 'numeric', name: 'counted', class: 'count-input',
        value: l.counted ? String(l.countedQty) : '', 'aria-label': `Counted ${l.productName} batch ${l.batchNo}`,
        dataset: { saved: l.counted ? String(l.countedQty) : '' } });
      this.sheet.tbody.append(h('tr', { dataset: { batch: String(l.batchId), sku: l.skuCode } },
        h('td', { 'data-label': 'Item', class: 'strong', text: l.productName }),
        h('td', { 'data-label': 'Batch', class: 'mono', text: l.batchNo }),
        h('td', { 'data-label': 'Expiry', class: 'mono small', text: l.expiryDate }),
        h('td', { 'data-label': 'Expected', class: 'num col-expected', text: show ? String(l.expectedQty) : '' }),
        h('td', { 'data-label': 'Counted', class: 'num' }, qty),
        h('td', { 'data-label': 'Last saved', class: 'small muted', text: l.counted ? `${l.countedBy || '—'} · ${String(l.countedAt).slice(11, 16)}` : '—' })));
    }
  },

  jumpTo(text) {
    const code = normalizeSku(text);
    const rows = [...this.sheet.tbody.querySelectorAll('tr[data-sku]')];
    const row = rows.find((r) => r.dataset.sku === code) ||
      rows.find((r) => r.firstChild.textContent.toLowerCase().includes(String(text).trim().toLowerCase()));
    if (!row) {
      toast(`No batch of "${text}" in this count.`, 'error');
      return;
    }
    this.scan.value = '';
    row.scrollIntoView({ block: 'center' });
    row.querySelector('input').focus();
  },

  async start() {
    this.msg.clear();
    const body = {};
    if (this.scope.value === 'category') body.category = this.category.value;
    if (this.scope.value === 'products') {
      body.productIds = [...this.products.selectedOptions].map((o) => Number(o.value));
      if (!body.productIds.length) return this.msg.show('Pick at least one product to count.');
    }
    await busy(this.startBtn, async () => {
      try {
        this.render(await post('/api/stock-count/start', body));
        toast('Count started');
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  /** Saves every line whose counted quantity changed since it was last saved; true when done. */
  async save(button) {
    this.msg.clear();
    const lines = [];
    for (const row of this.sheet.tbody.querySelectorAll('tr[data-batch]')) {
      const el = row.querySelector('input');
      const v = el.value.trim();
      if (v === '' || v === el.dataset.saved) continue;
      const n = Number(v);
      if (!Number.isInteger(n) || n < 0) {
        this.msg.show(`The count of ${row.firstChild.textContent} batch ${row.children[1].textContent} must be a whole number, 0 or more.`);
        el.focus();
        return false;
      }
      lines.push({ batchId: Number(row.dataset.batch), countedQty: n });
    }
    if (!lines.length) return true;
    return busy(button, async () => {
      try {
        await post('/api/stock-count/save', { countId: this.count.countId, lines });
        toast(`${lines.length} count${lines.length === 1 ? '' : 's'} saved`);
        await this.load();
        return true;
      } catch (err) {
        this.msg.show(err.message);
        return false;
      }
    });
  },

  async review(button) {
    if (!(await this.save(this.saveBtn))) return;
    await busy(button, async () => {
      try {
        this.renderVariance(await post('/api/stock-count/close', { countId: this.count.countId, approve: false }));
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  renderVariance(closed) {
    this.reviewCard.hidden = false;
    this.variance.tbody.replaceChildren();
    const lines = closed.lines.filter((l) => l.counted);
    if (!lines.length) emptyRow(this.variance.tbody, 7, 'Nothing counted yet.');
    for (const l of lines) {
      const differs = l.variance !== 0;
      const reason = differs ? h('select', { name: 'reason', 'aria-label': `Reason for ${l.productName} batch ${l.batchNo}` },
        h('option', { value: '', text: 'Choose a reason…' }), ADJUST_REASONS.filter(([v]) => v !== 'other').map(([v, t]) => h('option', { value: v, text: t }))) : null;
      this.variance.tbody.append(h('tr', { dataset: { batch: String(l.batchId) }, class: differs ? 'differs' : '' },
        h('td', { 'data-label': 'Item', class: 'strong', text: l.productName }),
        h('td', { 'data-label': 'Batch', class: 'mono', text: l.batchNo }),
        h('td', { 'data-label': 'Expected', class: 'num', text: String(l.expectedQty) }),
        h('td', { 'data-label': 'Counted', class: 'num', text: String(l.countedQty) }),
        h('td', { 'data-label': 'Variance', class: `num strong ${l.variance < 0 ? 'neg' : ''}`, text: l.variance > 0 ? `+${l.variance}` : String(l.variance) }),
        h('td', { 'data-label': 'Value', class: 'num mono', text: kes(l.varianceKES) }),
        h('td', { 'data-label': 'Reason' }, reason || h('span', { class: 'muted', text: 'No difference' }))));
    }
    this.varianceTotal.textContent = kes(closed.varianceKES);
    this.reviewCard.scrollIntoView({ block: 'start' });
  },

  async approve(button) {
    this.msg.clear();
    const reasons = {};
    for (const row of this.variance.tbody.querySelectorAll('tr.differs')) {
      const value = row.querySelector('select').value;
      if (!value) {
        this.msg.show(`Choose a reason for ${row.firstChild.textContent} batch ${row.children[1].textContent}.`);
        row.querySelector('select').focus();
        return;
      }
      reasons[row.dataset.batch] = value;
    }
    await busy(button, async () => {
      try {
        const closed = await post('/api/stock-count/close', { countId: this.count.countId, approve: true, reasons });
        const n = closed.lines.filter((l) => l.variance !== 0).length;
        this.reviewCard.hidden = true;
        this.msg.show(`Count ${closed.countId} approved: ${n} batch${n === 1 ? '' : 'es'} adjusted, ${kes(closed.varianceKES)} at cost.`, 'ok');
        toast('Count approved');
        await reload();
        await this.load();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};
