// System: this installation (version, platform, machine id, the address a phone opens, with its QR
// code), the integration settings of the suite (secrets only ever shown masked) and the
// notifications list, support tickets and updates. The area is made of tabs; the support and update
// tabs live in their own files.
import { h, icon, fill, field, input, select, messageBox, badge, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadSuiteInfo, suiteInfo, onSuiteInfo, unseenCount, markNotificationsSeen } from '../core/suite.js';
import { qrSvg } from '../core/qr.js';
import { supportTab } from './support.js';
import { updatesTab } from './updates.js';
import { etimsTab } from './etims.js';

// ---- secrets ---------------------------------------------------------------------------------

/**
 * A secret input. The page never holds a stored secret: it shows the engine's mask, sends a value
 * only when one is typed, and clears a stored one only through the explicit Clear action.
 * `clearFlag`: the request member that clears a top-level secret; `inConfig`: the secret lives in a
 * provider-settings object, where the mask sent back keeps it and an empty value clears it.
 */
function secretField(label, name, { clearFlag = null, inConfig = false, hint } = {}) {
  const control = h('input', { type: 'password', name, autocomplete: 'new-password', spellcheck: 'false', class: 'mono' });
  const status = h('span', { class: 'secret-status', 'aria-live': 'polite' });
  const clearBtn = h('button', { type: 'button', class: 'btn btn-small btn-ghost btn-danger-text', dataset: { action: 'clear-secret' } });
  const state = { mask: '', configured: false, cleared: false };
  const canClear = () => Boolean(clearFlag || inConfig);

  const render = () => {
    fill(status,
      state.cleared ? badge('Will be cleared when you save', 'amber', 'eraser')
        : state.configured ? badge(`Saved ${state.mask}`.trim(), 'green', 'lock') : badge('Not set', 'muted'));
    control.placeholder = state.cleared ? 'Cleared' : state.configured ? 'Type a new value to replace it' : 'Not set';
    control.disabled = state.cleared;
    clearBtn.hidden = !state.configured || !canClear();
    fill(clearBtn, icon(state.cleared ? 'rotate-left' : 'eraser'), h('span', { text: state.cleared ? 'Keep it' : 'Clear' }));
  };
  clearBtn.addEventListener('click', () => {
    state.cleared = !state.cleared;
    control.value = '';
    render();
  });

  const el = field(label, control, { hint });
  el.classList.add('secret-field');
  el.dataset.secret = name;
  el.append(h('div', { class: 'secret-row' }, status, clearBtn));
  return {
    el,
    /** Shows the stored state: the mask and whether a secret is kept; typing and Clear start over. */
    show(mask, configured) {
      state.mask = mask || '';
      state.configured = Boolean(configured);
      state.cleared = false;
      control.value = '';
      render();
    },
    /** Adds this secret to a request body (top level) or a provider-settings object. */
    addTo(target) {
      const typed = control.value.trim();
      if (inConfig) {
        if (state.cleared) target[name] = '';
        else if (typed) target[name] = typed;
        else if (state.configured) target[name] = state.mask;
        else delete target[name];
      } else if (state.cleared && clearFlag) {
        target[clearFlag] = true;
      } else if (typed) {
        target[name] = typed;
      }
    },
  };
}

// ---- the integration settings ----------------------------------------------------------------

export const SMS_PROVIDERS = [
  ['mspace', 'MSpace bulk SMS (above)'], ['africastalking', "Africa's Talking"], ['twilio', 'Twilio'], ['vonage', 'Vonage'], ['clicksend', 'ClickSend'],
];
export const EMAIL_PROVIDERS = [['resend', 'Resend'], ['sendgrid', 'SendGrid'], ['brevo', 'Brevo'], ['mailgun', 'Mailgun'], ['postmark', 'Postmark']];
export const WA_PROVIDERS = [['direct_wa', 'Open WhatsApp directly'], ['meta_cloud', 'WhatsApp Cloud API'], ['twilio_wa', 'Twilio WhatsApp'], ['ultramsg', 'UltraMsg']];

// Keys of each provider-settings object, with the providers that read them.
const CONFIG_FIELDS = {
  smsProviderConfig: [
    { key: 'username', label: 'Username', for: ['africastalking', 'clicksend'] },
    { key: 'apiKey', label: 'API key', secret: true, for: ['africastalking', 'vonage', 'clicksend'] },
    { key: 'apiSecret', label: 'API secret', secret: true, for: ['vonage'] },
    { key: 'accountSid', label: 'Account SID', for: ['twilio'] },
    { key: 'authToken', label: 'Auth token', secret: true, for: ['twilio'] },
    { key: 'fromNumber', label: 'From number', for: ['twilio'] },
    { key: 'senderId', label: 'Sender ID', for: ['africastalking', 'vonage'] },
  ],
  emailProviderConfig: [
    { key: 'apiKey', label: 'API key', secret: true, for: ['resend', 'sendgrid', 'brevo', 'mailgun', 'postmark'] },
    { key: 'fromEmail', label: 'From e-mail', type: 'email', for: ['resend', 'sendgrid', 'brevo', 'mailgun', 'postmark'] },
    { key: 'fromName', label: 'From name', for: ['resend', 'sendgrid', 'brevo', 'mailgun', 'postmark'] },
    { key: 'domain', label: 'Sending domain', for: ['mailgun'] },
  ],
  waProviderConfig: [
    { key: 'phoneNumberId', label: 'Phone number ID', for: ['meta_cloud'] },
    { key: 'accessToken', label: 'Access token', secret: true, for: ['meta_cloud', 'ultramsg'] },
    { key: 'instanceUrl', label: 'Instance link', type: 'url', for: ['ultramsg'] },
    { key: 'accountSid', label: 'Account SID', for: ['twilio_wa'] },
    { key: 'authToken', label: 'Auth token', secret: true, for: ['twilio_wa'] },
    { key: 'fromNumber', label: 'From number', for: ['twilio_wa'] },
  ],
};

/** One card of settings that saves its own keys through POST /api/zarvik/integrations. */
export class SettingsCard {
  constructor({ id, title, iconName, note }) {
    this.id = id;
    this.texts = []; // [key, control, transform]
    this.flags = []; // [key, checkbox]
    this.secrets = []; // [key, secretField]
    this.configs = []; // {key, providerKey, provider select, fields}
    this.msg = messageBox();
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('floppy-disk'), h('span', { text: 'Save' }));
    this.body = h('div', { class: 'settings-body' });
    this.form = h('form', { class: 'card settings-card', id: `integrations-${id}`, novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('h2', { class: 'card-title' }, icon(iconName), ` ${title}`),
      note ? h('p', { class: 'muted small', text: note }) : null,
      this.body, this.msg, h('div', { class: 'actions' }, this.saveBtn));
    this.form.addEventListener('input', () => { this.dirty = true; });
    this.form.addEventListener('change', () => { this.dirty = true; });
  }

  group(title, ...children) {
    this.body.append(h('h3', { class: 'sub-title', text: title }), h('div', { class: 'form-grid' }, children));
  }

  text(key, label, props = {}, transform = (v) => v) {
    const { options, hint, ...attrs } = props;
    const control = options ? select(key, options) : input(key, { maxlength: 400, ...attrs });
    this.texts.push([key, control, transform]);
    return field(label, control, { hint });
  }

  flag(key, label, hint) {
    const box = h('input', { type: 'checkbox', name: key });
    this.flags.push([key, box]);
    return h('label', { class: 'check field-wide' }, box, h('span', {}, h('strong', { text: label }), hint ? h('br') : null, hint ? h('small', { text: hint }) : null));
  }

  secret(key, label, options) {
    const s = secretField(label, key, options);
    this.secrets.push([key, s]);
    return s.el;
  }

  /** A provider choice and the fields of its shared settings object; only the chosen provider's show. */
  providers(providerKey, configKey, options, label) {
    const choice = select(providerKey, options);
    const fields = CONFIG_FIELDS[configKey].map((f) => {
      const s = f.secret ? secretField(f.label, f.key, { inConfig: true }) : null;
      const control = s ? null : input(f.key, { type: f.type || 'text', maxlength: 400, dataset: { config: configKey } });
      const el = s ? s.el : field(f.label, control);
      el.dataset.providers = f.for.join(' ');
      return { ...f, secretField: s, control, el };
    });
    const showFields = () => {
      for (const f of fields) f.el.hidden = !f.for.includes(choice.value);
    };
    choice.addEventListener('change', showFields);
    this.configs.push({ key: configKey, providerKey, choice, fields, showFields });
    return [field(label, choice), ...fields.map((f) => f.el)];
  }

  /** Fills the card from the masked summary, unless the user is typing in it. */
  render(summary, { force = false } = {}) {
    if (this.dirty && !force) return;
    for (const [key, control] of this.texts) control.value = summary[key] ?? '';
    for (const [key, box] of this.flags) box.checked = Boolean(summary[key]);
    for (const [key, s] of this.secrets) {
      const maskKey = { paystackSecretKey: 'paystackSecretMask', paypalClientSecret: 'paypalSecretMask', mspaceApiKey: 'mspaceApiKeyMask',
        etimsConsumerSecret: 'etimsConsumerSecretMask' }[key];
      const configuredKey = { paystackSecretKey: 'paystackSecretConfigured', paypalClientSecret: 'paypalSecretConfigured',
        mspaceApiKey: 'mspaceApiKeyConfigured', syncPasskey: 'syncPasskeyConfigured', etimsConsumerSecret: 'etimsConsumerSecretConfigured' }[key];
      s.show(maskKey ? summary[maskKey] : '', summary[configuredKey]);
    }
    for (const c of this.configs) {
      const stored = summary[c.key] && typeof summary[c.key] === 'object' ? summary[c.key] : {};
      c.stored = stored;
      if ([...c.choice.options].some((o) => o.value === summary[c.providerKey])) c.choice.value = summary[c.providerKey];
      for (const f of c.fields) {
        const value = typeof stored[f.key] === 'string' ? stored[f.key] : '';
        if (f.secretField) f.secretField.show(value, value !== '');
        else f.control.value = value;
      }
      c.showFields();
    }
    this.dirty = false;
  }

  request() {
    const out = {};
    for (const [key, control, transform] of this.texts) out[key] = transform(control.value);
    for (const [key, box] of this.flags) out[key] = box.checked;
    for (const [, s] of this.secrets) s.addTo(out);
    for (const c of this.configs) {
      out[c.providerKey] = c.choice.value;
      // The object is replaced whole: keys this page does not know are sent back as shown.
      const config = { ...(c.stored || {}) };
      for (const f of c.fields) {
        if (f.secretField) f.secretField.addTo(config);
        else config[f.key] = f.control.value.trim();
      }
      out[c.key] = config;
    }
    return out;
  }

  async save() {
    this.msg.clear();
    await busy(this.saveBtn, async () => {
      try {
        const answer = await post('/api/zarvik/integrations', this.request());
        this.dirty = false;
        const info = await loadSuiteInfo();
        this.render(info.integrations || {}, { force: true });
        this.msg.show(answer.message || 'Saved.', 'ok');
        toast('Settings saved');
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  }
}

function integrationCards() {
  const payments = new SettingsCard({ id: 'payments', title: 'Customer payments', iconName: 'credit-card',
    note: 'M-Pesa prompts and card checkout through Paystack; PayPal orders. Secret keys are kept on this computer and only ever shown masked.' });
  payments.group('Paystack',
    payments.text('paystackPublicKey', 'Public key', { class: 'mono', spellcheck: 'false' }),
    payments.secret('paystackSecretKey', 'Secret key', { clearFlag: 'clearPaystackSecret' }),
    payments.text('paystackCurrency', 'Currency', { maxlength: 3, hint: 'KES for M-Pesa.' }, (v) => v.trim().toUpperCase() || 'KES'));
  payments.group('PayPal',
    payments.text('paypalClientId', 'Client ID', { class: 'mono', spellcheck: 'false' }),
    payments.secret('paypalClientSecret', 'Client secret', { clearFlag: 'clearPaypalSecret' }),
    payments.text('paypalMode', 'Mode', { options: [['live', 'Live payments'], ['sandbox', 'Sandbox (testing)']] }));

  const devices = new SettingsCard({ id: 'devices', title: 'Printer & GSM modem', iconName: 'print' });
  devices.group('Receipt printer',
    devices.text('printerConnection', 'Connection', { options: [['cups', 'A CUPS print queue'], ['usb', 'USB printer device'], ['network', 'Network printer (port 9100)']] }),
    devices.text('defaultPrinter', 'Default printer', { hint: 'The CUPS queue name as the system lists it.' }),
    devices.text('printerDevice', 'Device or address', { class: 'mono', placeholder: '/dev/usb/lp0 or 192.168.1.50', hint: 'For a USB or network printer.' }),
    devices.text('printerLanguage', 'Printer language', { options: [['escpos', 'ESC/POS (raw)'], ['text', 'Text through its driver']] }),
    devices.text('paperWidth', 'Paper', { options: [['80', '80 mm (42 columns)'], ['58', '58 mm (32 columns)']] }),
    devices.flag('drawerAfterReceipt', 'Open the cash drawer after each receipt', 'The drawer is wired to the receipt printer.'));
  devices.group('GSM modem',
    devices.text('modemPort', 'Port', { class: 'mono', placeholder: '/dev/ttyUSB0' }),
    devices.text('modemModel', 'Model'),
    devices.text('modemImei', 'IMEI', { inputmode: 'numeric', class: 'mono' }, (v) => v.replace(/\D/g, '')),
    devices.text('simNetwork', 'SIM network'));

  const sync = new SettingsCard({ id: 'sync', title: 'Team sync & alerts', iconName: 'rotate' });
  sync.group('Team room',
    sync.text('syncRoomCode', 'Team Sync Code', { class: 'mono' }, (v) => v.trim().toUpperCase()),
    sync.secret('syncPasskey', 'Team Sync Password', { hint: 'Kept on this computer; replace it by typing a new one.' }),
    sync.flag('cloudSyncEnabled', 'Sync automatically in the background', 'About once a minute while the engine runs.'));
  sync.lastSync = h('p', { class: 'muted small', 'data-last-sync': '' });
  sync.body.append(sync.lastSync);
  sync.group('Alerts', sync.flag('notificationsEnabled', 'Show desktop notifications', 'Alerts are always kept in the notifications list.'));
  const renderSync = sync.render.bind(sync);
  sync.render = (summary, options) => {
    renderSync(summary, options);
    sync.lastSync.textContent = summary.lastCloudSyncAt ? `Last synced ${summary.lastCloudSyncAt}.` : 'Not synced yet.';
  };
  return [payments, devices, sync];
}

/** SMS, e-mail and WhatsApp are set on the Messages screen, beside their test sends: one place, one set of words. */
function messagingLinkCard() {
  return h('section', { class: 'card settings-card', id: 'integrations-messaging-link' },
    h('h2', { class: 'card-title' }, icon('comment-sms'), ' SMS, e-mail and WhatsApp'),
    h('p', { class: 'muted small', text: 'The SMS, e-mail and WhatsApp providers are set on the Messages screen, under Providers, where a test message can be sent with what is saved.' }),
    h('div', { class: 'actions' }, h('a', { class: 'btn', href: '#/messages', dataset: { link: 'messages-providers' } }, icon('arrow-right'), h('span', { text: 'Open Messages \u203a Providers' }))));
}

// ---- tabs ------------------------------------------------------------------------------------

const KIND_BADGE = { info: 'blue', backup: 'green', error: 'red', restore: 'violet', update: 'amber' };

function dl(rows) {
  return h('dl', { class: 'kv' }, rows.filter(Boolean).map(([k, v, attrs = {}]) => h('div', attrs, h('dt', { text: k }), h('dd', {}, v))));
}

function link(href, text) {
  return text ? h('a', { href, text, rel: 'noopener noreferrer', target: '_blank' }) : '';
}

const aboutTab = {
  id: 'about',
  label: 'This installation',
  icon: 'circle-info',
  mount(panel) {
    this.identity = h('div');
    this.phone = h('div', { class: 'phone-open' });
    this.maker = h('div');
    panel.append(
      h('div', { class: 'two-col' },
        h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('desktop'), ' This installation'), this.identity),
        h('section', { class: 'card', id: 'phone-card' }, h('h2', { class: 'card-title' }, icon('mobile-screen-button'), ' Open on a phone'), this.phone)),
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('building'), ' Maker & support'), this.maker));
  },
  render(info) {
    const update = info.update || {};
    fill(this.identity, dl([
      ['Application', info.appName],
      ['Version', h('span', {}, info.version || '', ' ', update.status && update.status !== 'up_to_date' ? badge(update.status.replace(/_/g, ' '), 'amber') : null)],
      ['Platform', info.platform, { 'data-platform': '' }],
      ['Machine ID', h('code', { class: 'mono', 'data-machine-id': '', text: info.machineId || '' })],
    ]));
    const url = String(info.lanPhoneURL || '');
    const local = /^http:\/\/127\./.test(url);
    let qr = null;
    try {
      qr = qrSvg(url, { label: `QR code of ${url}` });
      qr.classList.add('qr');
    } catch {
      qr = null;
    }
    if (this.url !== url) {
      this.url = url;
      fill(this.phone,
        h('div', { class: 'qr-frame' }, qr),
        h('div', { class: 'phone-text' },
          h('p', { text: 'On a phone or tablet connected to the same Wi-Fi or network as this computer, scan the code or type:' }),
          h('p', {}, h('a', { href: url, class: 'mono phone-url', 'data-lan-url': '', text: url })),
          local ? h('p', { class: 'msg msg-error', text: 'No local network address was found, so other devices cannot reach this computer yet. Connect it to the shop network and reload.' }) : null));
    }
    const about = info.about || {};
    fill(this.maker, dl([
      ['Company', about.company],
      ['Headquarters', about.headquarters],
      ['Website', link(about.website, about.website)],
      ['E-mail', link(`mailto:${about.email}`, about.email)],
      ['Support', link(`mailto:${about.supportEmail}`, about.supportEmail)],
      ['Enterprise', link(`mailto:${about.enterpriseEmail}`, about.enterpriseEmail)],
      ['Phone', about.phone],
      ['WhatsApp', link(about.whatsappUrl, about.whatsapp)],
    ]));
  },
};

const integrationsTab = {
  id: 'integrations',
  label: 'Integrations',
  icon: 'plug',
  mount(panel) {
    this.cards = integrationCards();
    const [payments, ...others] = this.cards;
    panel.append(h('div', { class: 'settings-cards' }, payments.form, messagingLinkCard(), others.map((c) => c.form)));
  },
  render(info) {
    for (const card of this.cards) card.render(info.integrations || {});
  },
};

const notificationsTab = {
  id: 'notifications',
  label: 'Notifications',
  icon: 'bell',
  mount(panel) {
    this.msg = messageBox();
    this.list = h('ul', { class: 'notice-list', 'aria-live': 'polite' });
    this.testBtn = h('button', { type: 'button', class: 'btn', onclick: () => this.test() }, icon('paper-plane'), h('span', { text: 'Send a test notification' }));
    this.count = h('span', { class: 'count-pill' }, '0');
    panel.append(h('section', { class: 'card' },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('bell'), ' Notifications ', this.count), this.testBtn),
      h('p', { class: 'muted small', text: 'Backups, restores, updates and problems the engine met while you were elsewhere. The newest 25 are kept.' }),
      this.msg, this.list));
  },
  // Entries shown as new while the tab is open: those unseen when it was opened, and those that
  // arrive while it stays open (they are marked seen at once, but keep their mark on screen).
  open(info) {
    this.highlight = new Set();
    if (info) this.render(info);
  },
  render(info) {
    const list = Array.isArray(info.notifications) ? info.notifications : [];
    const key = window.ZarvikShell.entryKey;
    this.highlight ||= new Set();
    list.slice(0, unseenCount()).forEach((n) => this.highlight.add(key(n)));
    this.count.textContent = String(list.length);
    fill(this.list, list.length ? list.map((n) => {
      const fresh = this.highlight.has(key(n));
      return h('li', { class: `notice${fresh ? ' is-new' : ''}`, dataset: { kind: n.kind || 'info' } },
        h('div', { class: 'notice-head' }, badge(n.kind || 'info', KIND_BADGE[n.kind] || 'muted'), h('strong', { text: n.title || '' }),
          fresh ? badge('New', 'violet') : null),
        h('p', { class: 'notice-body', text: n.body || '' }),
        h('time', { class: 'muted small', text: n.createdAt || '' }));
    }) : h('li', { class: 'notice-empty muted', text: 'No notifications yet.' }));
  },
  async test() {
    this.msg.clear();
    await busy(this.testBtn, async () => {
      try {
        const answer = await post('/api/zarvik/notify', { title: 'Test notification', body: 'Notifications reach this screen and the desktop.', kind: 'info', force: true });
        this.msg.show(answer.message, 'ok');
        await loadSuiteInfo();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },
};

/** The tabs of the System area, in order. A module adds its own with { id, label, icon, mount(panel), render(info) }. */
export const SYSTEM_TABS = [aboutTab, integrationsTab, etimsTab, notificationsTab, supportTab, updatesTab];

function tabFromHash() {
  const m = /[?&]tab=([\w-]+)/.exec(location.hash);
  return m ? m[1] : null;
}

export default {
  id: 'system',
  title: 'System',
  icon: 'server',

  mount(root) {
    this.panels = new Map();
    this.msg = messageBox();
    this.tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'System' });
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'System' }),
        h('p', { class: 'lead', text: 'This installation, its connections to outside services, notifications, support and updates.' }))),
      this.tabs, this.msg);
    for (const tab of SYSTEM_TABS) {
      const button = h('button', { type: 'button', role: 'tab', class: 'tab', id: `system-tab-${tab.id}`, dataset: { tab: tab.id }, 'aria-selected': 'false',
        onclick: () => { location.hash = `#/system?tab=${tab.id}`; } }, icon(tab.icon), h('span', { text: tab.label }));
      if (tab.id === 'notifications') {
        this.tabBadge = h('span', { class: 'nav-badge', hidden: true });
        button.append(this.tabBadge);
      }
      const panel = h('div', { class: 'system-panel', role: 'tabpanel', id: `system-${tab.id}`, 'aria-labelledby': `system-tab-${tab.id}`, hidden: true });
      tab.mount(panel);
      this.tabs.append(button);
      this.panels.set(tab.id, { tab, panel, button });
      root.append(panel);
    }
    this.root = root;
    onSuiteInfo((info) => this.render(info));
    window.addEventListener('hashchange', () => {
      if (!root.hidden) this.select(tabFromHash());
    });
  },

  update() {
    // The pharmacy snapshot carries nothing of the suite; the suite information is loaded on its own.
  },

  show() {
    this.visible = false; // shown anew: the notifications tab starts over
    this.select(tabFromHash());
    this.reload();
  },

  async reload() {
    try {
      this.msg.clear();
      await loadSuiteInfo();
    } catch (err) {
      if (!err.unreachable) this.msg.show(err.message);
    }
  },

  select(id) {
    const chosen = this.panels.has(id) ? id : this.selected || SYSTEM_TABS[0].id;
    if (chosen === 'notifications' && (this.selected !== chosen || !this.visible)) notificationsTab.open(suiteInfo());
    this.selected = chosen;
    this.visible = true;
    for (const [tabId, { panel, button }] of this.panels) {
      panel.hidden = tabId !== chosen;
      button.setAttribute('aria-selected', String(tabId === chosen));
    }
    this.seeNotifications();
  },

  // Notifications shown on screen count as seen (after they were drawn with their "New" marks).
  seeNotifications() {
    if (this.selected === 'notifications' && !this.root.hidden && suiteInfo()) markNotificationsSeen();
  },

  render(info) {
    if (!info) return;
    // Marking notifications seen tells the same answer again: only the badges change then, so the
    // "New" marks stay on screen until the next answer.
    if (info !== this.rendered) {
      this.rendered = info;
      for (const { tab } of this.panels.values()) tab.render(info);
    }
    const fresh = unseenCount();
    this.tabBadge.hidden = fresh === 0;
    this.tabBadge.textContent = String(fresh);
    this.seeNotifications();
  },
};
