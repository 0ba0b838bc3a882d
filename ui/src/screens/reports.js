// Reports: preview the four official reports, print the one shown on A4, and export all of them
// (with the sales audit CSV) into the engine's exports folder.
import { h, icon, fill, messageBox, fitDocument, uniquifyIds } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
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
    this.exportBtn = h('button', { type: 'button', class: 'btn btn-primary', 'data-needs': 'canExport', onclick: () => this.exportAll() }, icon('file-export'), h('span', { text: 'Export all reports' }));
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Official reports' }),
        h('p', { class: 'lead', text: 'For inspectors, auditors and the tax sign-off. Figures cover every recorded sale.' }))),
      h('section', { class: 'card' },
        h('div', { class: 'card-head wrap' }, this.tabs, h('div', { class: 'actions tight' }, this.printBtn)),
        this.msg, this.preview),
      h('section', { class: 'card' },
        h('h2', { class: 'card-title' }, icon('file-export'), ' Export'),
        h('p', { class: 'muted small', text: 'Writes the four reports as web pages and the sales audit CSV into the exports folder beside the engine.' }),
        h('div', { class: 'actions' }, this.exportBtn), this.exportMsg, this.files));
  },

  show() {
    if (!this.loaded) this.load(this.kind, null);
  },

  update() {
    // The preview is a document of its moment; it is fetched again when a tab is pressed.
  },

  async load(k, button) {
    this.kind = k;
    for (const tab of this.tabs.children) tab.setAttribute('aria-selected', String(tab.dataset.kind === k.kind));
    this.msg.clear();
    await busy(button, async () => {
      this.preview.classList.add('is-loading');
      try {
        const answer = await get(`/api/report-preview?kind=${encodeURIComponent(k.kind)}`);
        this.loaded = true;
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

  async exportAll() {
    this.exportMsg.clear();
    fill(this.files);
    await busy(this.exportBtn, async () => {
      try {
        const answer = await post('/api/export-reports', {});
        const files = Array.isArray(answer.files) ? answer.files : [];
        this.exportMsg.show(`${files.length} files written to ${answer.exportDir || 'the exports folder'}.`, 'ok');
        fill(this.files, h('ul', { class: 'file-list' }, files.map((name) =>
          h('li', {}, icon(name.endsWith('.csv') ? 'file-csv' : 'file-lines'), h('span', { class: 'mono', text: name })))));
      } catch (err) {
        this.exportMsg.show(err.message);
      }
    });
  },
};
