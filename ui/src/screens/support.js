// System › Support: ask the maker for help, and the tickets this computer has sent or still holds.
// A ticket is always kept here; one the support service could not take yet waits and is sent again
// by the engine's background pass (about once a minute, or at once with "Try sending now").
import { h, icon, fill, field, input, messageBox, badge, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadSuiteInfo, suiteInfo } from '../core/suite.js';

const RESEND_POLL_MS = 1500;
const RESEND_POLL_LIMIT_MS = 20000;

const tickets = (info) => (info && Array.isArray(info.tickets) ? info.tickets.filter((t) => t && typeof t === 'object') : []);
const waiting = (info) => tickets(info).filter((t) => t.synced !== true);

export const supportTab = {
  id: 'support',
  label: 'Support',
  icon: 'life-ring',

  mount(panel) {
    this.msg = messageBox();
    this.sendBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('paper-plane'), h('span', { text: 'Send to support' }));
    const message = h('textarea', { name: 'message', rows: 5, maxlength: 4000 });
    this.form = h('form', { class: 'card settings-card', id: 'support-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.submit(); } },
      h('h2', { class: 'card-title' }, icon('life-ring'), ' Ask for help'),
      h('p', { class: 'muted small', text: 'Your message goes to the maker\u2019s support team with this installation\u2019s version and machine ID. Give an e-mail address or a WhatsApp number so they can reply.' }),
      h('div', { class: 'form-grid' },
        field('Your name', input('name', { maxlength: 120, autocomplete: 'name' })),
        field('E-mail', input('email', { type: 'email', maxlength: 200, autocomplete: 'email' })),
        field('WhatsApp or phone', input('phone', { type: 'tel', maxlength: 40, autocomplete: 'tel' })),
        field('Subject', input('subject', { maxlength: 200, placeholder: 'In-app support request' })),
        field('How can we help?', message, { wide: true })),
      this.msg, h('div', { class: 'actions' }, this.sendBtn));

    this.listMsg = messageBox();
    this.retryBtn = h('button', { type: 'button', class: 'btn', hidden: true, onclick: () => this.resend() }, icon('rotate'), h('span', { text: 'Try sending now' }));
    this.count = h('span', { class: 'count-pill' }, '0');
    this.list = h('ul', { class: 'notice-list ticket-list', 'aria-live': 'polite' });
    panel.append(h('div', { class: 'settings-cards' }, this.form,
      h('section', { class: 'card', id: 'support-tickets' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('list-check'), ' Your tickets ', this.count), this.retryBtn),
        this.listMsg, this.list)));
  },

  render(info) {
    const all = tickets(info);
    this.count.textContent = String(all.length);
    this.retryBtn.hidden = waiting(info).length === 0;
    fill(this.list, all.length ? all.map((t) => {
      const sent = t.synced === true;
      return h('li', { class: 'notice', dataset: { ticket: String(t.ticketRef || ''), state: sent ? 'delivered' : 'waiting' } },
        h('div', { class: 'notice-head' },
          sent ? badge('Delivered', 'green', 'circle-check') : badge('Waiting to send', 'amber', 'clock'),
          h('strong', { text: t.subject || 'Support request' })),
        h('p', { class: 'notice-body', text: t.message || '' }),
        h('small', { class: 'muted' }, h('span', { class: 'mono', text: t.ticketRef || '' }), ` \u00b7 ${t.createdAt || ''}`));
    }) : h('li', { class: 'notice-empty muted', text: 'No tickets yet.' }));
  },

  values() {
    const out = {};
    for (const name of ['name', 'email', 'phone', 'subject', 'message']) out[name] = this.form.elements[name].value;
    return out;
  },

  async submit() {
    this.msg.clear();
    await busy(this.sendBtn, async () => {
      try {
        // The engine checks the values and answers with the sentence to show.
        const answer = await post('/api/zarvik/support-ticket', this.values());
        this.form.elements.subject.value = '';
        this.form.elements.message.value = '';
        this.msg.show(answer.synced
          ? `Sent. Your ticket reference is ${answer.ticketRef}. Support will reply by e-mail or WhatsApp.`
          : `Saved on this computer as ${answer.ticketRef}. The support service cannot be reached right now; the ticket is sent automatically as soon as it can be.`,
        'ok');
        toast(answer.synced ? 'Ticket sent' : 'Ticket saved; waiting to send');
        await loadSuiteInfo();
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  // The engine resends waiting tickets at the start of every background pass; this asks for a pass
  // now and follows the list until the tickets are delivered or the service stays out of reach.
  async resend() {
    this.listMsg.clear();
    await busy(this.retryBtn, async () => {
      try {
        await post('/api/zarvik/check-update');
        const before = waiting(suiteInfo()).length;
        const until = Date.now() + RESEND_POLL_LIMIT_MS;
        let left = before;
        while (Date.now() < until) {
          await new Promise((r) => setTimeout(r, RESEND_POLL_MS));
          left = waiting(await loadSuiteInfo()).length;
          if (left === 0) break;
        }
        if (left === 0) this.listMsg.show('All tickets are delivered.', 'ok');
        else if (left < before) this.listMsg.show(`Some tickets were delivered; ${left} still waiting to send.`, 'ok');
        else this.listMsg.show('The support service still cannot be reached. The tickets stay on this computer and are sent automatically later.');
      } catch (err) {
        this.listMsg.show(err.message);
      }
    });
  },
};
