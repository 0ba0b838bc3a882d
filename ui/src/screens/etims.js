// KRA eTIMS (System › KRA eTIMS): the settings KRA gave the pharmacy, the Connect action, and
// where the tax invoices stand: connection, last successful send, the codes' last refresh, the
// invoices waiting and those KRA refused, each with its message and a resend.
import { h, icon, fill, messageBox, table, emptyRow, badge, toast } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { loadSuiteInfo } from '../core/suite.js';
import { SettingsCard } from './system.js';

function when(text) {
  return text ? String(text).replace('T', ' ').slice(0, 19) : '';
}

function settingsCard() {
  const card = new SettingsCard({ id: 'etims', title: 'KRA eTIMS settings', iconName: 'file-invoice',
    note: 'From KRA: the pharmacy\'s PIN, the branch id, the serial of the device approved on the eTIMS portal, and the consumer key and secret of the developer portal. Save, then Connect.' });
  card.group('Tax invoices',
    card.flag('etimsEnabled', 'Send every sale to KRA eTIMS', 'Sales complete as always; their invoices go to KRA in the background, in order.'),
    card.text('etimsEnvironment', 'Environment', { options: [['sandbox', 'Sandbox (testing)'], ['production', 'Production']] }),
    card.text('etimsPin', 'KRA PIN', { class: 'mono', maxlength: 11, spellcheck: 'false', autocapitalize: 'characters', hint: '11 letters and digits, e.g. P051234567X.' }, (v) => v.trim().toUpperCase()),
    card.text('etimsBranchId', 'Branch id', { class: 'mono', maxlength: 2, inputmode: 'numeric', hint: '00 for the head office.' }, (v) => v.trim()),
    card.text('etimsDeviceSerial', 'Device serial', { class: 'mono', maxlength: 100, spellcheck: 'false' }, (v) => v.trim()),
    card.text('etimsConsumerKey', 'Consumer key', { class: 'mono', spellcheck: 'false' }, (v) => v.trim()),
    card.secret('etimsConsumerSecret', 'Consumer secret', { clearFlag: 'clearEtimsConsumerSecret' }));
  return card;
}

export const etimsTab = {
  id: 'etims',
  label: 'KRA eTIMS',
  icon: 'file-invoice',

  mount(panel) {
    this.settings = settingsCard();
    this.msg = messageBox();
    this.state = h('div', { 'data-etims-state': '' });
    this.counts = h('div', { class: 'etims-counts', 'data-etims-counts': '' });
    this.connectBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'etims-connect' }, icon('plug'), h('span', { text: 'Connect' }));
    this.refreshBtn = h('button', { type: 'button', class: 'btn', id: 'etims-refresh' }, icon('rotate'), h('span', { text: 'Refresh' }));
    this.resendAllBtn = h('button', { type: 'button', class: 'btn', id: 'etims-resend-all' }, icon('paper-plane'), h('span', { text: 'Resend all refused' }));
    this.connectBtn.addEventListener('click', () => this.connect());
    this.refreshBtn.addEventListener('click', () => busy(this.refreshBtn, () => this.load()));
    this.resendAllBtn.addEventListener('click', () => this.resend(this.resendAllBtn, null));
    const refused = table([{ label: 'Receipt' }, { label: 'Invoice', cls: 'num' }, { label: 'Code' }, { label: 'KRA\'s message' }, { label: '' }],
      { cls: 'etims-refused', caption: 'Invoices KRA refused' });
    this.refusedBody = refused.tbody;
    this.refusedBody.id = 'etims-refused';
    const waiting = table([{ label: 'Receipt' }, { label: 'Sold' }, { label: 'Attempts', cls: 'num' }, { label: 'Last answer' }],
      { cls: 'etims-waiting', caption: 'Invoices waiting to be sent' });
    this.waitingBody = waiting.tbody;
    this.waitingBody.id = 'etims-waiting';
    panel.append(h('div', { class: 'etims-panel' },
      h('section', { class: 'card', id: 'etims-status-card' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('file-invoice'), ' Tax invoices at KRA'),
          h('div', { class: 'actions' }, this.refreshBtn, this.connectBtn)),
        this.state, this.counts, this.msg),
      h('section', { class: 'card', id: 'etims-refused-card' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('triangle-exclamation'), ' Refused invoices'), this.resendAllBtn),
        h('p', { class: 'muted small', text: 'KRA did not accept these: later invoices wait behind the first of them. Fix what KRA names (usually a product\'s KRA eTIMS item, set where the product is edited), then resend.' }),
        refused.wrap),
      h('section', { class: 'card', id: 'etims-waiting-card' },
        h('h2', { class: 'card-title' }, icon('hourglass-half'), ' Waiting invoices'),
        h('p', { class: 'muted small', text: 'Sales whose invoice KRA has not signed yet, oldest first (the first 50). They go by themselves, in order, when KRA answers; their receipts are not tax invoices until then.' }),
        waiting.wrap),
      this.settings.form));
  },

  render(info) {
    this.settings.render(info.integrations || {});
    if (!this.loaded) {
      this.loaded = true;
      this.load().catch(() => {});
    }
  },

  async load() {
    try {
      const [status, waiting] = await Promise.all([get('/api/zarvik/etims/status'), get('/api/zarvik/etims/waiting')]);
      this.show(status);
      this.showWaiting(waiting.waitingInvoices || []);
    } catch (err) {
      this.msg.show(err.message);
    }
  },

  showWaiting(list) {
    this.waitingBody.replaceChildren();
    if (!list.length) emptyRow(this.waitingBody, 4, 'No invoice is waiting.');
    for (const inv of list) {
      this.waitingBody.append(h('tr', { dataset: { receipt: inv.receiptNo } },
        h('td', { class: 'mono strong', 'data-label': 'Receipt', text: inv.receiptNo }),
        h('td', { 'data-label': 'Sold', text: when(inv.soldAt) }),
        h('td', { class: 'num', 'data-label': 'Attempts', text: String(inv.attempts || 0) }),
        h('td', { 'data-label': 'Last answer', text: inv.message || (inv.attempts ? '' : 'Not sent yet') })));
    }
  },

  show(status) {
    const connected = Boolean(status.connected);
    const rows = [
      ['Connection', connected ? badge('Connected', 'green') : badge(status.enabled ? 'Not connected' : 'Off', status.enabled ? 'red' : 'muted')],
      ['Environment', status.environment === 'production' ? 'Production' : 'Sandbox (testing)'],
      ['Taxpayer', status.taxpayerName || '—'],
      ['Branch', status.branchName || '—'],
      ['Device', [status.deviceId, status.controlUnitId].filter(Boolean).join(' · ') || '—'],
      ['Last successful send', when(status.lastSendAt) || 'None yet'],
      ['Codes refreshed', when(status.codesRefreshedAt) || 'Not yet'],
    ];
    fill(this.state, h('dl', { class: 'kv' }, rows.map(([k, v]) => h('div', { dataset: { etimsRow: k } }, h('dt', { text: k }), h('dd', {}, v)))));
    const count = (label, n, tone, key) => h('div', { class: `etims-count is-${tone}`, dataset: { etimsCount: key } },
      h('strong', { text: String(n || 0) }), h('span', { text: label }));
    fill(this.counts,
      count('sent', status.sent, 'green', 'sent'),
      count('waiting', status.waiting, 'amber', 'waiting'),
      count('refused', status.refused, 'red', 'refused'),
      h('p', { class: 'small muted', dataset: { etimsOther: '' }, text: [
        ['Credit notes', status.creditNotes],
        ['Stock movements', status.stockMovements],
      ].map(([label, c]) => `${label}: ${c?.sent || 0} sent, ${c?.waiting || 0} waiting, ${c?.refused || 0} refused`).join('. ') + '.' }),
      status.waiting && status.lastError ? h('p', { class: 'etims-last-error small', text: `Waiting because: ${status.lastError}` }) : null);
    const refused = Array.isArray(status.refusedInvoices) ? status.refusedInvoices : [];
    const notes = Array.isArray(status.refusedCreditNotes) ? status.refusedCreditNotes : [];
    const moves = Array.isArray(status.refusedStockMovements) ? status.refusedStockMovements : [];
    this.resendAllBtn.disabled = refused.length + notes.length + moves.length === 0;
    this.refusedBody.replaceChildren();
    if (!refused.length && !notes.length && !moves.length) emptyRow(this.refusedBody, 5, 'No refused invoice.');
    // Credit notes and stock movements go again with "Resend all refused".
    const other = (key, label, number, doc) => this.refusedBody.append(h('tr', { dataset: { receipt: key } },
      h('td', { class: 'mono strong', 'data-label': 'Receipt', text: label }),
      h('td', { class: 'num mono', 'data-label': 'Invoice', text: number }),
      h('td', { class: 'mono', 'data-label': 'Code', text: doc.resultCode || '' }),
      h('td', { 'data-label': 'KRA\'s message', text: doc.message || '' }),
      h('td', {})));
    for (const inv of refused) {
      const btn = h('button', { type: 'button', class: 'btn btn-small', dataset: { resend: inv.receiptNo } }, icon('paper-plane'), h('span', { text: 'Resend' }));
      btn.addEventListener('click', () => this.resend(btn, inv.receiptNo));
      this.refusedBody.append(h('tr', { dataset: { receipt: inv.receiptNo } },
        h('td', { class: 'mono strong', 'data-label': 'Receipt', text: inv.receiptNo }),
        h('td', { class: 'num mono', 'data-label': 'Invoice', text: String(inv.invoiceNo ?? '') }),
        h('td', { class: 'mono', 'data-label': 'Code', text: inv.resultCode || '' }),
        h('td', { 'data-label': 'KRA\'s message', text: inv.message || '' }),
        h('td', {}, btn)));
    }
    for (const note of notes) other(note.creditNoteNo, `${note.creditNoteNo} (credit note)`, String(note.invoiceNo ?? ''), note);
    for (const move of moves) other(`${move.kind}:${move.reference}`, `${move.reference} (stock ${String(move.kind || '').toLowerCase().replace(/_/g, ' ')})`, '', move);
  },

  async connect() {
    this.msg.clear();
    await busy(this.connectBtn, async () => {
      try {
        const answer = await post('/api/zarvik/etims/connect', {});
        this.msg.show(`Connected: ${answer.taxpayerName || ''}${answer.branchName ? `, ${answer.branchName}` : ''} (device ${answer.deviceId || answer.controlUnitId || ''}).`, 'ok');
        toast('Connected to KRA eTIMS');
        await loadSuiteInfo().catch(() => {});
      } catch (err) {
        this.msg.show(err.message);
      }
      await this.load();
    });
  },

  async resend(button, receiptNo) {
    this.msg.clear();
    await busy(button, async () => {
      try {
        const answer = await post('/api/zarvik/etims/resend', receiptNo ? { receiptNo } : {});
        this.show(answer);
        get('/api/zarvik/etims/waiting').then((w) => this.showWaiting(w.waitingInvoices || [])).catch(() => {});
        this.msg.show(`Sent again: ${answer.queued || 0} invoice${answer.queued === 1 ? '' : 's'}.`, 'ok');
      } catch (err) {
        this.msg.show(err.message);
        await this.load();
      }
    });
  },
};
