// Team sync: the address phones on the shop network open for this till, and the cloud room that
// mobile devices of the business share (its code and password, "Sync now" with what it merged,
// the automatic switch and the time of the last sync). The code, password and switch are the same
// integration settings the System screen shows; the password is never sent back to the page.
import { h, icon, fill, field, input, messageBox, badge } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { loadSuiteInfo, onSuiteInfo } from '../core/suite.js';
import { qrSvg } from '../core/qr.js';

const MIN_LENGTH = 4;

export default {
  id: 'sync',
  title: 'Team sync',
  icon: 'arrows-rotate',

  mount(root) {
    this.phone = h('div', { class: 'phone-open', 'data-sync-phone': '' });
    this.code = input('syncRoomCode', { maxlength: 64, class: 'mono', autocapitalize: 'characters', spellcheck: 'false', placeholder: 'e.g. MJI-CHEMIST' });
    this.password = h('input', { type: 'password', name: 'syncPasskey', autocomplete: 'new-password', spellcheck: 'false', maxlength: 200 });
    this.passwordState = h('span', { class: 'secret-status', 'aria-live': 'polite' });
    this.auto = h('input', { type: 'checkbox', name: 'cloudSyncEnabled' });
    this.lastSync = h('p', { class: 'muted small', 'data-last-sync': '' });
    this.msg = messageBox();
    this.result = h('div', { class: 'sync-result', 'data-sync-result': '', 'aria-live': 'polite', hidden: true });
    this.syncBtn = h('button', { type: 'button', class: 'btn btn-primary', dataset: { action: 'sync-now' }, onclick: () => this.syncNow() }, icon('cloud-arrow-up'), h('span', { text: 'Sync now' }));
    this.saveBtn = h('button', { type: 'submit', class: 'btn' }, icon('floppy-disk'), h('span', { text: 'Save' }));
    const passwordField = field('Team Sync Password', this.password, { hint: `At least ${MIN_LENGTH} characters; the same on every device of the team` });
    passwordField.append(h('div', { class: 'secret-row' }, this.passwordState));
    this.form = h('form', { class: 'card', id: 'sync-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', { class: 'card-title' }, icon('cloud'), ' Cloud room'),
      h('p', { class: 'muted small', text: 'Mobile devices of your team join the same room with its code and password. Each sync sends this till\u2019s records to the room and brings back the sales and customers they queued.' }),
      h('div', { class: 'form-grid' },
        field('Team Sync Code', this.code, { hint: `At least ${MIN_LENGTH} characters` }),
        passwordField,
        h('label', { class: 'check field-wide' }, this.auto, h('span', { text: ' Sync automatically about once a minute while ApotraxPOS runs' }))),
      this.lastSync,
      this.msg,
      this.result,
      h('div', { class: 'actions' }, this.saveBtn, this.syncBtn));
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Team sync' }),
        h('p', { class: 'lead', text: 'Share this till\u2019s work with phones in the shop and with your team\u2019s mobile devices.' }))),
      h('div', { class: 'two-col' },
        h('section', { class: 'card', id: 'sync-phone-card' }, h('h2', { class: 'card-title' }, icon('mobile-screen-button'), ' Phones in the shop'), this.phone),
        this.form));
    for (const type of ['input', 'change']) this.form.addEventListener(type, () => { this.dirty = true; });
    onSuiteInfo((info) => this.renderSettings(info));
  },

  update() {
    // Team sync reads the suite's information, not the pharmacy snapshot.
  },

  show() {
    this.load();
  },

  async load() {
    try {
      const [ping] = await Promise.all([get('/api/zarvik/sync/ping'), loadSuiteInfo()]);
      this.renderPhone(ping);
    } catch (err) {
      if (!err.unreachable) this.msg.show(err.message);
    }
  },

  renderPhone(ping) {
    const url = String(ping.lanPhoneURL || '');
    if (url === this.url) return;
    this.url = url;
    let qr = null;
    try {
      qr = qrSvg(url, { label: `QR code of ${url}` });
      qr.classList.add('qr');
    } catch {
      qr = null;
    }
    const local = /^http:\/\/127\./.test(url);
    fill(this.phone,
      h('div', { class: 'qr-frame' }, qr),
      h('div', { class: 'phone-text' },
        h('p', { text: 'A phone or tablet on the same Wi-Fi or network as this till opens ApotraxPOS at:' }),
        h('p', {}, h('a', { href: url, class: 'mono phone-url', 'data-sync-lan-url': '', text: url })),
        h('p', { class: 'muted small', text: `Machine ID ${ping.machineId || ''}` }),
        local ? h('p', { class: 'msg msg-error', text: 'No local network address was found, so other devices cannot reach this till yet. Connect it to the shop network and reload.' }) : null));
  },

  // The stored settings, unless the user is in the middle of changing them.
  renderSettings(info) {
    const s = (info && info.integrations) || {};
    this.configured = Boolean(s.syncPasskeyConfigured);
    if (!this.dirty) {
      this.code.value = s.syncRoomCode || '';
      this.auto.checked = Boolean(s.cloudSyncEnabled);
    }
    fill(this.passwordState, this.configured ? badge('Password saved', 'green', 'lock') : badge('No password saved', 'muted'));
    this.password.placeholder = this.configured ? 'Type a new one to replace it' : 'Not set';
    this.lastSync.textContent = s.lastCloudSyncAt ? `Last synced ${s.lastCloudSyncAt}.` : 'Not synced yet.';
  },

  // What the engine would refuse anyway, said before anything is sent.
  check() {
    const code = this.code.value.trim();
    const typed = this.password.value.trim();
    if (code.length < MIN_LENGTH || (typed ? typed.length < MIN_LENGTH : !this.configured)) {
      return 'Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first.';
    }
    return '';
  },

  async save() {
    this.msg.clear();
    const problem = this.auto.checked ? this.check() : '';
    if (problem) return this.msg.show(problem);
    const body = { syncRoomCode: this.code.value.trim().toUpperCase(), cloudSyncEnabled: this.auto.checked };
    if (this.password.value.trim()) body.syncPasskey = this.password.value.trim();
    return busy(this.saveBtn, async () => {
      try {
        await post('/api/zarvik/integrations', body);
        this.dirty = false;
        this.password.value = '';
        await loadSuiteInfo();
        this.msg.show('Team sync settings saved.', 'ok');
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  async syncNow() {
    this.msg.clear();
    this.result.hidden = true;
    const problem = this.check();
    if (problem) return this.msg.show(problem);
    const body = { syncRoomCode: this.code.value.trim(), syncPasskey: this.password.value.trim() };
    return busy(this.syncBtn, async () => {
      try {
        const answer = await post('/api/zarvik/sync/cloud-now', body);
        this.password.value = '';
        this.showResult(answer);
        this.dirty = false;
        await loadSuiteInfo();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  showResult(answer) {
    const skipped = Array.isArray(answer.skippedActions) ? answer.skippedActions : [];
    fill(this.result,
      h('p', {}, icon('circle-check'), ' ', h('strong', { text: answer.message || 'Cloud Sync completed.' }), ' ',
        h('span', { class: 'muted small', text: `Room ${answer.roomCode || ''} at ${answer.syncedAt || ''}` })),
      skipped.length ? h('div', {},
        h('p', { class: 'small warn-text', text: `${skipped.length} queued action(s) were not applied:` }),
        h('ul', { class: 'small sync-skipped' }, skipped.map((s) => h('li', {},
          h('code', { class: 'mono', text: `${s.method || '?'} ${s.path || '(no path)'}` }), ` \u2014 ${s.reason || ''}`)))) : null);
    this.result.hidden = false;
  },

  // Typing in the form keeps what was typed when the settings are drawn again.
  get dirty() {
    return this.form ? this.form.dataset.dirty === '1' : false;
  },
  set dirty(value) {
    if (this.form) this.form.dataset.dirty = value ? '1' : '';
  },
};
