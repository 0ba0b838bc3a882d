// Reports: preview the four official reports (the closing report and the two registers for a
// chosen day or range of days; a register too long for one page comes a page at a time), print the
// one shown on A4, and download the exports (each file, or all of them as one zip archive) to this
// device, whichever device it is.
import { h, icon, fill, messageBox, fitDocument, uniquifyIds, field, input } from '../core/dom.js';
import { get, busy } from '../core/api.js';
import { printDocument } from '../core/print.js';

const KINDS = [
  { kind: 'summary', label: 'Closing sales & VAT', icon: 'scale-balanced' },
  { kind: 'expiry', label: 'FEFO expiry watchlist', icon: 'hourglass-half' },
  { kind: 'controlled', label: 'Controlled drugs register', icon: 'prescription-bottle-medical' },
  { kind: 'register', label: 'Sales register', icon: 'book' },
];

export default {
  id: 'reports',
  title: 'Reports',
  icon: 'file-lines',

  mount(root) {
    this.kind = KINDS[0];
    this.msg = messageBox();
    this.exportMsg = messageBox();
    this.files = h('div');
    this.preview = h('div', { class: 'report-preview', 'aria-live': 'polite' });
    this.tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Report' },
      KINDS.map((k) => h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { kind: k.kind }, 'aria-selected': 'false',
        onclick: (e) => this.load(k, e.currentTarget) }, icon(k.icon), h('span', { text: k.label }))));
    this.printBtn = h('button', { type: 'button', class: 'btn', 'data-needs': 'canPrint', disabled: true, onclick: () => this.print() }, icon('print'), h('span', { text: 'Print A4' }));
    this.exportBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'export-archive', 'data-needs': 'canExport', onclick: () => this.exportAll() }, icon('file-zipper'), h('span', { text: 'Download all (zip)' }));
    this.dateInput = input('reportDate', { type: 'date', id: 'report-date' });
    this.fromInput = input('reportFrom', { type: 'date', id: 'report-from' });
    this.toInput = input('reportTo', { type: 'date', id: 'report-to' });
    this.rangeBox = h('div', { class: 'report-period', hidden: true },
      field('From', this.fromInput), field('To', this.toInput));
    const rangeToggle = h('input', { type: 'checkbox', id: 'report-range' });
    rangeToggle.addEventListener('change', () => {
      this.rangeBox.hidden = !rangeToggle.checked;
      this.dateInput.disabled = rangeToggle.checked;
      if (rangeToggle.checked && !this.fromInput.value) this.fromInput.value = this.toInput.value = this.dateInput.value;
    });
    this.rangeToggle = rangeToggle;
    this.showBtn = h('button', { type: 'button', class: 'btn', id: 'report-show', onclick: (e) => this.load(this.kind, e.currentTarget) }, icon('magnifying-glass'), h('span', { text: 'Show' }));
    this.firstBtn = h('button', { type: 'button', class: 'btn btn-small', id: 'report-first', hidden: true, onclick: (e) => this.load(this.kind, e.currentTarget) }, icon('arrow-left'), h('span', { text: 'First page' }));
    this.nextBtn = h('button', { type: 'button', class: 'btn btn-small', id: 'report-next', hidden: true, onclick: (e) => this.load(this.kind, e.currentTarget, this.next) }, h('span', { text: 'Next page' }), icon('arrow-right'));
    this.pageNote = h('span', { class: 'muted small', id: 'report-page' });
    this.pager = h('div', { class: 'actions tight report-pager' }, this.pageNote, this.firstBtn, this.nextBtn);
    this.period = h('div', { class: 'report-period-wrap' },
      h('div', { class: 'report-period' }, field('Day', this.dateInput),
        h('label', { class: 'check', for: 'report-range' }, rangeToggle, h('span', { text: ' A range of days' })), this.showBtn),
      this.rangeBox);
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Official reports' }),
        h('p', { class: 'lead', text: 'For inspectors, auditors and the tax sign-off. The closing report and the registers cover the day or days you choose; the closing report shows the lifetime figures beside them.' }))),
      h('section', { class: 'card' },
        h('div', { class: 'card-head wrap' }, this.tabs, h('div', { class: 'actions tight' }, this.printBtn)),
        this.period, this.msg, this.preview, this.pager),
      h('section', { class: 'card' },
        h('h2', { class: 'card-title' }, icon('file-export'), ' Export'),
        h('p', { class: 'muted small', text: 'Saves the four reports as web pages and the sales audit CSV to this device: one file at a time, or all of them in one zip archive. They cover the range of days chosen above when "A range of days" is ticked, otherwise the current month.' }),
        h('div', { class: 'actions' }, this.exportBtn), this.exportMsg, this.files));
    fill(this.files, h('ul', { class: 'export-list' }, EXPORTS.map(([name, label]) => {
      const btn = h('button', { type: 'button', class: 'btn btn-small btn-ghost', 'data-needs': 'canExport', dataset: { file: name }, 'aria-label': `Download ${label}` }, icon('download'), h('span', { text: 'Download' }));
      btn.addEventListener('click', () => this.download(btn, `/api/export-file?name=${encodeURIComponent(name)}${this.exportQuery()}`));
      return h('li', {}, h('span', {}, icon(name.endsWith('.csv') ? 'file-csv' : 'file-lines'), ' ', h('span', { text: label }), ' ', h('span', { class: 'mono muted small', text: name })), btn);
    })));
  },

  show() {
    if (!this.loaded) this.load(this.kind, null);
  },

  update() {
    // The preview is a document of its moment; it is fetched again when a tab is pressed.
  },

  async load(k, button, after = '') {
    this.kind = k;
    for (const tab of this.tabs.children) tab.setAttribute('aria-selected', String(tab.dataset.kind === k.kind));
    this.msg.clear();
    await busy(button, async () => {
      this.preview.classList.add('is-loading');
      try {
        const page = after ? `&after=${encodeURIComponent(after)}` : '';
        const answer = await get(`/api/report-preview?kind=${encodeURIComponent(k.kind)}${this.periodQuery()}${page}`);
        this.loaded = true;
        // A long register comes a page at a time: "next" names where the following page starts.
        this.next = answer.next || '';
        this.page = after ? (this.page || 1) + 1 : 1;
        this.nextBtn.hidden = !this.next;
        this.firstBtn.hidden = this.page <= 1;
        this.pageNote.textContent = this.next || this.page > 1 ? `Page ${this.page}` : '';
        // Today is the engine's today: the first closing shown fills the date in.
        if (!this.dateInput.value && answer.to) this.dateInput.value = answer.to;
        const doc = uniquifyIds(h('div', { class: 'doc-html', dataset: { kind: k.kind }, html: answer.html || '' }));
        fill(this.preview, doc);
        fitDocument(this.preview, doc);
        this.printBtn.disabled = false;
      } catch (err) {
        this.msg.show(err.message);
      } finally {
        this.preview.classList.remove('is-loading');
      }
    });
  },

  print() {
    const doc = this.preview.firstElementChild;
    if (doc) printDocument(doc, 'a4', this.kind.label);
  },

  // The closing report's day or range; the engine checks the dates and says what is wrong.
  periodQuery() {
    if (this.rangeToggle.checked) {
      return `&from=${encodeURIComponent(this.fromInput.value)}&to=${encodeURIComponent(this.toInput.value)}`;
    }
    return this.dateInput.value ? `&date=${encodeURIComponent(this.dateInput.value)}` : '';
  },

  // The exports cover the chosen range when one is ticked, otherwise the current month.
  exportQuery() {
    if (!this.rangeToggle.checked) return '';
    return `&from=${encodeURIComponent(this.fromInput.value)}&to=${encodeURIComponent(this.toInput.value)}`;
  },

  exportAll() {
    const query = this.exportQuery();
    return this.download(this.exportBtn, `/api/export-archive${query ? `?${query.slice(1)}` : ''}`);
  },

  async download(button, path) {
    this.exportMsg.clear();
    await busy(button, async () => {
      try {
        const answer = await get(path);
        saveDownload(answer.fileName, answer.dataBase64, answer.contentType);
        this.exportMsg.show(`${answer.fileName} downloaded.`, 'ok');
      } catch (err) {
        this.exportMsg.show(err.message);
      }
    });
  },
};

const EXPORTS = [
  ['1_closing_sales_vat_signoff.html', 'Closing sales & VAT sign-off'],
  ['2_fefo_expiry_watchlist.html', 'FEFO expiry watchlist'],
  ['3_controlled_drugs_register.html', 'Controlled drugs register'],
  ['4_dispensing_sales_register.html', 'Sales register'],
  ['dispensing_sales_audit.csv', 'Sales audit (CSV)'],
];

/** Saves Base64 bytes as a download named `name` on this device. */
function saveDownload(name, base64, type) {
  const bytes = Uint8Array.from(atob(base64 || ''), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type: type || 'application/octet-stream' }));
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
