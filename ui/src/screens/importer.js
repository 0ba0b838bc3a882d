// Stock import: choose a CSV file (read here as text), look at its first rows, and send it to the
// engine, which registers every product and receives every batch it names. The template has the
// header row the engine expects.
import { h, icon, fill, messageBox, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { reload, say } from '../core/state.js';

export const TEMPLATE_HEADER =
  'SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage';

const PREVIEW_ROWS = 8;

/** Splits one CSV line: quoted fields may hold commas, two quotes inside stand for one. */
export function splitCsvLine(line) {
  const out = [];
  let i = 0;
  while (i <= line.length) {
    let value = '';
    while (i < line.length && line[i] === ' ') i++;
    if (line[i] === '"') {
      i++;
      while (i < line.length) {
        if (line[i] === '"' && line[i + 1] === '"') { value += '"'; i += 2; }
        else if (line[i] === '"') { i++; break; }
        else value += line[i++];
      }
      while (i < line.length && line[i] !== ',') i++;
    } else {
      while (i < line.length && line[i] !== ',') value += line[i++];
    }
    out.push(value.trim());
    i++;
  }
  return out;
}

export default {
  id: 'import',
  title: 'Stock import',
  icon: 'file-import',

  mount(root) {
    this.msg = messageBox();
    this.file = h('input', { type: 'file', id: 'stock-file', accept: '.csv,text/csv,text/plain', class: 'file-input' });
    this.file.addEventListener('change', () => this.read());
    this.info = h('div', { class: 'file-info', hidden: true });
    this.preview = h('div');
    this.skipReport = h('div', { class: 'skip-report', role: 'status', hidden: true });
    // Shown when the engine says this very file was imported before: importing it again adds its
    // stock a second time, so it happens only on this second, explicit press.
    this.againBtn = h('button', { type: 'button', class: 'btn btn-danger', id: 'import-again', onclick: () => this.send(true) }, icon('rotate-right'), h('span', { text: 'Import again anyway' }));
    this.again = h('div', { class: 'actions', hidden: true }, this.againBtn);
    this.importBtn = h('button', { type: 'button', class: 'btn btn-primary', disabled: true, onclick: () => this.send() }, icon('file-import'), h('span', { text: 'Import stock' }));
    this.templateBtn = h('button', { type: 'button', class: 'btn', onclick: () => this.template() }, icon('file-arrow-down'), h('span', { text: 'Download template' }));
    this.templateMsg = messageBox();
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Stock import' }),
        h('p', { class: 'lead', 'data-v': 'Load {itemPlural} and their batches from a spreadsheet saved as CSV.' }))),
      h('section', { class: 'card' },
        h('h2', { class: 'card-title' }, icon('file-csv'), ' 1. Get the template'),
        h('p', { class: 'muted small', text: 'One row per product and batch. Leave BatchNo empty to register a product without stock. Dates as YYYY-MM-DD or DD/MM/YYYY; tax as VAT16 (or VAT 16%, 16%, B) or EXEMPT (or E, 0%, A); Controlled is YES or NO.' }),
        h('pre', { class: 'code-line', text: TEMPLATE_HEADER }),
        h('div', { class: 'actions' }, this.templateBtn), this.templateMsg),
      h('section', { class: 'card' },
        h('h2', { class: 'card-title' }, icon('upload'), ' 2. Choose the filled file'),
        h('label', { class: 'drop', for: 'stock-file' }, icon('file-csv'), h('span', { text: 'Choose a CSV file' }), h('small', { class: 'muted', text: 'It is read on this device and sent to the engine as text.' })),
        this.file, this.info, this.preview, this.msg, this.again, this.skipReport,
        h('div', { class: 'actions' }, this.importBtn)));
  },

  update() {},

  async read() {
    this.msg.clear();
    this.again.hidden = true;
    this.showSkipped(0, []);
    const file = this.file.files[0];
    this.text = '';
    this.importBtn.disabled = true;
    fill(this.preview);
    if (!file) { this.info.hidden = true; return; }
    try {
      this.text = await file.text();
    } catch {
      this.msg.show('The file could not be read. Choose it again.');
      return;
    }
    const lines = this.text.split(/\r\n|\n|\r/).filter((l) => l.trim() !== '');
    const dataLines = lines.filter((l) => !/^\s*"?(sku|skucode)"?\s*$/i.test(splitCsvLine(l)[0] || ''));
    fill(this.info, icon('file-csv'), h('strong', { text: file.name }), ` · ${Math.max(1, Math.round(file.size / 1024))} KB · ${dataLines.length} data row${dataLines.length === 1 ? '' : 's'}`);
    this.info.hidden = false;
    if (!dataLines.length) {
      this.msg.show('The file has no data rows under the header.');
    }
    const rows = lines.slice(0, PREVIEW_ROWS + 1).map(splitCsvLine);
    const width = Math.max(...rows.map((r) => r.length), 1);
    fill(this.preview, h('div', { class: 'table-wrap' }, h('table', { class: 'grid preview-table' },
      h('tbody', {}, rows.map((r, i) => h('tr', { class: i === 0 && /^(sku|skucode)$/i.test(r[0] || '') ? 'head-row' : '' },
        Array.from({ length: width }, (_, c) => h('td', { text: r[c] ?? '' }))))))),
    lines.length > PREVIEW_ROWS + 1 ? h('p', { class: 'muted small', text: `… and ${lines.length - PREVIEW_ROWS - 1} more lines.` }) : null);
    this.imported = false;
    this.importBtn.disabled = false;
    this.importBtn.querySelector('span').textContent = `Import ${dataLines.length} row${dataLines.length === 1 ? '' : 's'}`;
  },

  async send(confirmRepeat = false) {
    this.msg.clear();
    this.again.hidden = true;
    this.showSkipped(0, []);
    await busy(confirmRepeat ? this.againBtn : this.importBtn, async () => {
      try {
        const answer = await post('/api/import-stock', { csvContent: this.text || '', confirmRepeat });
        const n = Number(answer.importedCount) || 0;
        const skipped = Number(answer.skippedCount) || 0;
        this.msg.show(say(`Imported ${n} row${n === 1 ? '' : 's'} into {itemPlural}.${skipped ? ` ${skipped} row${skipped === 1 ? ' was' : 's were'} skipped.` : ''}`), 'ok');
        this.showSkipped(skipped, Array.isArray(answer.skippedRows) ? answer.skippedRows : []);
        toast(`Imported ${n} rows`);
        this.imported = true;
        await reload();
      } catch (err) {
        this.msg.show(err.message);
        if (err.status === 409 && err.body && err.body.alreadyImported) this.again.hidden = false;
      }
    });
    // busy() gives the button back as it was; an import done, or a file already imported, keeps it
    // off until a file is chosen again.
    if (this.imported || !this.again.hidden) this.importBtn.disabled = true;
  },

  // The rows the engine did not import, each with its line in the file and the reason; the engine
  // lists the first few and counts the rest. Nothing of a skipped row was stored, so the user
  // corrects those lines and imports them alone (importing the whole file again would add the
  // stock of every other row a second time).
  showSkipped(count, rows) {
    if (!count) {
      this.skipReport.hidden = true;
      this.skipReport.replaceChildren();
      return;
    }
    const more = count - rows.length;
    fill(this.skipReport,
      h('h3', {}, icon('triangle-exclamation'), h('span', { text: `${count} row${count === 1 ? '' : 's'} not imported` })),
      h('ol', {}, rows.map((r) => h('li', { dataset: { line: String(r.line) } },
        h('span', { class: 'line-no', text: `Line ${r.line}` }), h('span', { class: 'reason', text: String(r.reason || '') })))),
      more > 0 ? h('p', { text: `… and ${more} more row${more === 1 ? '' : 's'}.` }) : null,
      h('p', { class: 'small', text: 'Nothing of these rows was stored. Correct them and import a file holding only these rows; the other rows are already in.' }));
    this.skipReport.hidden = false;
  },

  // The engine writes the template into its exports folder; the browser also receives a copy, so
  // a phone or another computer gets the file too.
  async template() {
    this.templateMsg.clear();
    await busy(this.templateBtn, async () => {
      let saved = '';
      try {
        const answer = await post('/api/template', {});
        saved = answer.filePath || '';
      } catch (err) {
        if (err.unreachable) { this.templateMsg.show(err.message); return; }
        saved = '';
      }
      const blob = new Blob([TEMPLATE_HEADER + '\r\n'], { type: 'text/csv' });
      const url = URL.createObjectURL(blob);
      const a = h('a', { href: url, download: 'apotrax_stock_template.csv', hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      this.templateMsg.show(saved
        ? `Template downloaded. The engine also saved a copy at ${saved}.`
        : 'Template downloaded. The engine could not save its own copy.', 'ok');
    });
  },
};
