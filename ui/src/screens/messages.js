// Messages: send an SMS (bulk through MSpace or the modem, or through the chosen SMS provider), an
// e-mail or a WhatsApp message; the SMS log; and the provider settings, with secrets only ever shown
// masked and a test send through what is saved. Every sentence from the engine or a provider is
// shown as text, never as markup.
import { h, icon, fill, field, input, select, messageBox, table, emptyRow, badge, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadSuiteInfo, suiteInfo, onSuiteInfo, refreshSuiteInfoInto } from '../core/suite.js';
import { SettingsCard, SMS_PROVIDERS, EMAIL_PROVIDERS, WA_PROVIDERS } from './system.js';

// The ways a message can go: the route it takes and the request it sends.
const ROUTES = [
  { id: 'bulk-sms', label: 'Bulk SMS (MSpace or modem)', icon: 'comment-sms', recipient: 'Phone numbers, separated by commas', ph: '0712 345 678, 0722 000 111' },
  { id: 'sms', label: 'SMS through the chosen provider', icon: 'comment-sms', recipient: 'Phone number', ph: '0712 345 678' },
  { id: 'email', label: 'E-mail', icon: 'envelope', recipient: 'E-mail address', ph: 'client@example.com' },
  { id: 'whatsapp', label: 'WhatsApp', icon: 'comments', recipient: 'WhatsApp number', ph: '0712 345 678' },
];

const STATUS_BADGE = (status) => (/^Sent|^Dispatched/.test(status) ? 'green' : /^Failed|^Rejected/.test(status) ? 'red' : 'muted');

/** Kenyan numbers in international form, as the engine normalises them. */
export function internationalPhone(text) {
  const d = String(text || '').replace(/\D/g, '');
  if (d.length === 10 && d.startsWith('0')) return `+254${d.slice(1)}`;
  if (d.length === 12 && d.startsWith('254')) return `+${d}`;
  if (d.length === 9 && (d.startsWith('7') || d.startsWith('1'))) return `+254${d}`;
  return d ? `+${d}` : '';
}

/** The request for one route. */
function requestFor(route, { recipient, subject, message }) {
  if (route === 'bulk-sms') return ['/api/zarvik/sms/send', { recipients: recipient, message }];
  const body = { channel: route, recipient, message };
  if (route === 'email' && subject) body.subject = subject;
  return ['/api/zarvik/messaging/send', body];
}

/** Sends one message; answers { answer } or throws ApiError with the engine's sentence. */
async function sendMessage(route, values) {
  const [path, body] = requestFor(route, values);
  return post(path, body);
}

/** A link that opens a WhatsApp chat with the number and the text. */
function whatsappLink(recipient, message) {
  const digits = internationalPhone(recipient).replace(/\D/g, '');
  const url = `https://wa.me/${digits}?text=${encodeURIComponent(message)}`;
  return h('a', { class: 'btn btn-primary', href: url, target: '_blank', rel: 'noopener noreferrer', dataset: { whatsappLink: '' } },
    icon('comments'), h('span', { text: 'Open WhatsApp' }));
}

function sendCard() {
  const card = {};
  card.route = select('route', ROUTES.map((r) => [r.id, r.label]), { id: 'message-route' });
  card.recipient = input('recipient', { maxlength: 600, id: 'message-recipient' });
  card.subject = input('subject', { maxlength: 200, id: 'message-subject', placeholder: 'Optional' });
  card.message = h('textarea', { name: 'message', id: 'message-text', rows: 4, maxlength: 1600 });
  card.count = h('small', { class: 'field-hint', 'aria-live': 'polite' });
  card.msg = messageBox();
  card.result = h('div', { class: 'message-result' });
  card.sendBtn = h('button', { type: 'submit', class: 'btn btn-primary', id: 'message-send' }, icon('paper-plane'), h('span', { text: 'Send' }));
  const recipientField = field('Recipient', card.recipient, { wide: true });
  const subjectField = field('Subject', card.subject, { wide: true });
  const messageField = field('Message', card.message, { wide: true });
  messageField.append(card.count);

  const refresh = () => {
    const route = ROUTES.find((r) => r.id === card.route.value);
    recipientField.querySelector('label').textContent = route.recipient;
    card.recipient.placeholder = route.ph;
    card.recipient.type = route.id === 'email' ? 'email' : 'text';
    subjectField.hidden = route.id !== 'email';
    const n = card.message.value.length;
    // One SMS holds 160 plain characters; longer texts go as several parts.
    card.count.textContent = route.id === 'email' ? `${n} characters` : `${n} characters · ${Math.max(1, Math.ceil(n / 153))} SMS part${n > 160 ? 's' : ''}`;
  };
  card.route.addEventListener('change', () => { card.msg.clear(); card.result.replaceChildren(); refresh(); });
  card.message.addEventListener('input', refresh);

  card.form = h('form', { class: 'card', id: 'message-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); send(); } },
    h('h2', { class: 'card-title' }, icon('paper-plane'), ' Send a message'),
    h('div', { class: 'form-grid' }, field('Send as', card.route, { wide: true }), recipientField, subjectField, messageField),
    card.msg, card.result, h('div', { class: 'actions' }, card.sendBtn));

  async function send() {
    card.msg.clear();
    card.result.replaceChildren();
    const values = { recipient: card.recipient.value.trim(), subject: card.subject.value.trim(), message: card.message.value.trim() };
    if (!values.recipient || !values.message) {
      card.msg.show('Enter the recipient and the message first.');
      return;
    }
    const route = card.route.value;
    await busy(card.sendBtn, async () => {
      try {
        const answer = await sendMessage(route, values);
        if (answer.directWa) {
          card.msg.show('WhatsApp opens from this computer: press the button to continue in WhatsApp.', 'ok');
          fill(card.result, whatsappLink(values.recipient, values.message));
        } else {
          card.msg.show(answer.message || 'Sent.', 'ok');
          toast('Message sent');
        }
      } catch (err) {
        card.msg.show(err.message);
      }
      if (route === 'bulk-sms') loadSuiteInfo().catch(() => {});
    });
  }
  refresh();
  return card;
}

function logCard() {
  const { wrap, tbody } = table([
    { label: 'Time' }, { label: 'Channel' }, { label: 'Recipients', cls: 'num' }, { label: 'Status' }, { label: 'Summary' },
  ], { cls: 'sms-log', caption: 'SMS log' });
  const countPill = h('span', { class: 'count-pill', text: '0' });
  const el = h('section', { class: 'card', id: 'sms-log' },
    h('h2', { class: 'card-title' }, icon('list'), ' SMS log ', countPill),
    h('p', { class: 'muted small', text: 'Bulk SMS sends and refill reminders, newest first. The newest 50 are kept.' }),
    wrap);
  return {
    el,
    render(info) {
      const rows = Array.isArray(info?.smsLogs) ? info.smsLogs : [];
      countPill.textContent = String(rows.length);
      tbody.replaceChildren();
      if (!rows.length) return emptyRow(tbody, 5, 'No SMS sent yet.');
      for (const r of rows) {
        tbody.append(h('tr', {},
          h('td', { class: 'mono', text: r.createdAt || '' }),
          h('td', { text: r.channel || '' }),
          h('td', { class: 'num', text: String(r.recipients ?? '') }),
          h('td', {}, badge(String(r.status || ''), STATUS_BADGE(String(r.status || '')))),
          h('td', { class: 'break', text: r.summary || '' })));
      }
      return undefined;
    },
  };
}

/** A settings card of one channel with a test send through what is saved. */
function providerCard({ id, title, iconName, build, route }) {
  const card = new SettingsCard({ id, title, iconName, note: 'Secret keys are kept on this computer and only ever shown masked.' });
  build(card);
  const recipient = input(`${id}-test-recipient`, { maxlength: 200, placeholder: route === 'email' ? 'you@example.com' : '07xx xxx xxx' });
  const testMsg = messageBox();
  const testBtn = h('button', { type: 'button', class: 'btn', dataset: { action: 'test-send' } }, icon('vial'), h('span', { text: 'Send a test' }));
  const result = h('div', { class: 'message-result' });
  testBtn.addEventListener('click', async () => {
    testMsg.clear();
    result.replaceChildren();
    const to = recipient.value.trim();
    if (!to) {
      testMsg.show('Enter where the test should go first.');
      return;
    }
    const outlet = document.querySelector('[data-outlet-name]')?.textContent || 'ApotraxPOS';
    const values = { recipient: to, subject: 'Test message', message: `Test message from ${outlet}. Your messages are set up.` };
    await busy(testBtn, async () => {
      try {
        const answer = await sendMessage(route, values);
        testMsg.show(answer.directWa ? 'WhatsApp opens from this computer.' : answer.message || 'Sent.', 'ok');
        if (answer.directWa) fill(result, whatsappLink(to, values.message));
      } catch (err) {
        testMsg.show(err.message);
      }
    });
  });
  card.form.insertBefore(h('div', { class: 'test-send' },
    h('h3', { class: 'sub-title', text: 'Test the saved settings' }),
    h('div', { class: 'test-row' }, field('Send a test to', recipient), testBtn), testMsg, result), card.msg);
  return card;
}

function providerCards() {
  const sms = providerCard({ id: 'msg-sms', title: 'SMS', iconName: 'comment-sms', route: 'bulk-sms',
    build: (c) => {
      c.group('Sending', c.text('defaultSmsChannel', 'Send bulk SMS through', { options: [['mspace', 'MSpace bulk SMS'], ['modem', 'The GSM modem on this computer']] }));
      c.group('MSpace bulk SMS',
        c.text('mspaceUsername', 'Username'),
        c.text('mspaceSenderId', 'Sender ID'),
        c.secret('mspaceApiKey', 'API key', { clearFlag: 'clearMspaceApiKey' }),
        c.text('mspaceMethod', 'Request format', { options: [['POST_JSON', 'JSON (recommended)'], ['POST_XML', 'XML'], ['GET', 'Web address (GET)']] }),
        c.text('mspaceEndpoint', 'Send address', { type: 'url', class: 'mono', hint: 'Leave empty for the standard address.' }));
      c.group('Single SMS provider', ...c.providers('smsProvider', 'smsProviderConfig', SMS_PROVIDERS, 'Provider'));
    } });
  const email = providerCard({ id: 'msg-email', title: 'E-mail', iconName: 'envelope', route: 'email',
    build: (c) => c.group('Provider', ...c.providers('emailProvider', 'emailProviderConfig', EMAIL_PROVIDERS, 'Send e-mail through')) });
  const whatsapp = providerCard({ id: 'msg-whatsapp', title: 'WhatsApp', iconName: 'comments', route: 'whatsapp',
    build: (c) => c.group('Provider', ...c.providers('waProvider', 'waProviderConfig', WA_PROVIDERS, 'Send WhatsApp messages through')) });
  return [sms, email, whatsapp];
}

/** Refill reminders: the switch, the channel, when they go and what they say. */
function reminderSettingsCard() {
  const card = new SettingsCard({ id: 'refill-reminders', title: 'Refill reminders', iconName: 'bell',
    note: 'Patients on chronic medicines get one reminder per refill before it falls due, sent by the background pass inside the send window.' });
  const hours = Array.from({ length: 24 }, (_, n) => [String(n), `${String(n).padStart(2, '0')}:00`]);
  const days = Array.from({ length: 15 }, (_, n) => [String(n), n === 0 ? 'On the due date' : `${n} day${n === 1 ? '' : 's'} before`]);
  const template = h('textarea', { name: 'refillReminderTemplate', id: 'reminder-template', rows: 3, maxlength: 480 });
  card.texts.push(['refillReminderTemplate', template, (v) => v.trim()]);
  card.group('Sending',
    card.flag('refillRemindersEnabled', 'Send refill reminders automatically', 'Off by default. "Remind now" on the Refills screen works either way.'),
    card.text('refillReminderChannel', 'Send through', { options: [['sms', 'SMS through the chosen SMS provider'], ['mspace', 'MSpace bulk SMS'], ['modem', 'The GSM modem on this computer'], ['whatsapp', 'WhatsApp through the chosen provider']] }),
    card.text('refillReminderDaysBefore', 'When', { options: days }, Number),
    card.text('refillReminderWindowStart', 'Not before', { options: hours }, Number),
    card.text('refillReminderWindowEnd', 'Not from', { options: hours }, Number));
  card.group('Message', field('Reminder text', template, { wide: true, hint: 'Placeholders: {patient}, {medicine}, {date}, {outlet}, {phone}. Empty: the standard text.' }));
  return card;
}

function providerRequestCard() {
  const channel = select('channel', [['SMS', 'SMS'], ['Email', 'E-mail'], ['WhatsApp', 'WhatsApp']]);
  const name = input('providerName', { maxlength: 120 });
  const country = input('country', { maxlength: 80, value: 'Kenya' });
  const contact = input('contact', { maxlength: 120, placeholder: 'E-mail or phone for the reply' });
  const notes = input('notes', { maxlength: 400, placeholder: 'Optional' });
  const msg = messageBox();
  const btn = h('button', { type: 'submit', class: 'btn' }, icon('paper-plane'), h('span', { text: 'Ask for it' }));
  const form = h('form', { class: 'card', id: 'provider-request', novalidate: true }, 
    h('h2', { class: 'card-title' }, icon('circle-question'), ' Missing a provider?'),
    h('p', { class: 'muted small', text: 'Tell the maker which provider you would like to use; the request is filed as a support ticket.' }),
    h('div', { class: 'form-grid' }, field('Kind', channel), field('Provider name', name), field('Country', country), field('Contact', contact), field('Notes', notes, { wide: true })),
    msg, h('div', { class: 'actions' }, btn));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    msg.clear();
    await busy(btn, async () => {
      try {
        const answer = await post('/api/zarvik/provider-request', {
          channel: channel.value, providerName: name.value.trim(), country: country.value.trim(), contact: contact.value.trim(), notes: notes.value.trim(),
        });
        msg.show(answer.synced ? `Request sent (${answer.ticketRef}).` : `Request saved as ${answer.ticketRef}; it is sent when the maker's service can be reached.`, 'ok');
        name.value = '';
        notes.value = '';
      } catch (err) {
        msg.show(err.message);
      }
    });
  });
  return form;
}

export default {
  id: 'messages',
  title: 'Messages',
  icon: 'comment-sms',

  mount(root) {
    this.send = sendCard();
    this.log = logCard();
    this.cards = [...providerCards(), reminderSettingsCard()];
    this.msg = messageBox();
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Messages' }),
        h('p', { class: 'lead', text: 'Text, e-mail or WhatsApp your clients and staff, and keep an eye on the SMS sent.' }))),
      this.msg,
      h('div', { class: 'messages-grid' }, this.send.form, this.log.el),
      h('h2', { class: 'section-title', text: 'Providers' }),
      h('div', { class: 'settings-cards', id: 'message-providers' }, this.cards.map((c) => c.form), providerRequestCard()));
    onSuiteInfo((info) => this.render(info));
    if (suiteInfo()) this.render(suiteInfo());
  },

  update() {
    // The pharmacy snapshot carries nothing of the messages; the suite information is loaded on its own.
  },

  show() {
    return refreshSuiteInfoInto(this.msg);
  },

  render(info) {
    if (!info) return;
    this.log.render(info);
    for (const card of this.cards) card.render(info.integrations || {});
  },
};
