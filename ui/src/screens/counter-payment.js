// Collecting the payment of the cart at the counter through the merchant's own accounts: an M-Pesa
// prompt on the customer's phone through Paystack (with Paystack's checkout page when the prompt
// cannot be sent), a card checkout link, or a PayPal link in US dollars. After the start the panel
// watches the engine's verify route until the gateway says paid, then fills the verified reference
// into the sale's payment reference. The counter's duplicate-reference rule then lets that
// reference pay one sale only.
import { h, icon, fill, field, input, messageBox, badge, kes, money } from '../core/dom.js';
import { post, get, busy } from '../core/api.js';

/** How often the verify route is asked, and for how long, while a payment is watched. */
export const WATCH = { everyMs: 3000, forMs: 5 * 60 * 1000 };

const STOPPED_STATES = new Set(['failed', 'abandoned', 'reversed', 'voided', 'declined']);

/** An outside address the page may offer as a link: http or https only. */
function safeUrl(url) {
  return /^https?:\/\//i.test(String(url || '')) ? String(url) : '';
}

/**
 * The panel. `total()` gives the cart total in KES, `phone()` the client's phone as typed,
 * `onVerified(reference)` receives the verified payment reference.
 */
export function paymentPanel({ total, phone, onVerified }) {
  const panel = {};
  const msg = messageBox();
  const status = h('div', { class: 'pay-status', 'aria-live': 'polite' });
  const mpesaPhone = input('mpesaPhone', { type: 'tel', inputmode: 'tel', maxlength: 20, placeholder: '07xx xxx xxx', id: 'mpesa-phone' });
  const promptBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'mpesa-prompt' }, icon('mobile-screen-button'), h('span', { text: 'Send M-Pesa prompt' }));
  const cardBtn = h('button', { type: 'button', class: 'btn', id: 'card-checkout' }, icon('credit-card'), h('span', { text: 'Card checkout link' }));
  const usd = input('amountUsd', { type: 'number', inputmode: 'decimal', min: '0.01', step: '0.01', placeholder: 'USD', id: 'paypal-usd' });
  const paypalBtn = h('button', { type: 'button', class: 'btn', id: 'paypal-link' }, icon('link'), h('span', { text: 'PayPal link' }));
  const stopBtn = h('button', { type: 'button', class: 'btn btn-ghost btn-small', id: 'pay-stop', hidden: true }, icon('xmark'), h('span', { text: 'Stop watching' }));
  const mpesaRow = h('div', { class: 'pay-row', dataset: { pay: 'mpesa' } }, field('Customer M-Pesa phone', mpesaPhone), promptBtn);
  const cardRow = h('div', { class: 'pay-row', dataset: { pay: 'card' } }, cardBtn, field('Amount in US dollars', usd), paypalBtn);
  panel.el = h('details', { class: 'pay-collect', id: 'pay-collect' },
    h('summary', {}, icon('wallet'), h('span', { text: 'Collect through the payment gateway' })),
    h('p', { class: 'muted small', text: 'The customer pays on their phone or a checkout page; the reference fills in once the gateway confirms it.' }),
    mpesaRow, cardRow, msg, status, stopBtn);

  let watch = null; // { kind, reference, timer, started, expected }

  const setState = (kind, text, extra = null) => {
    status.dataset.state = kind;
    fill(status,
      kind === 'waiting' ? h('span', { class: 'spinner' }) : icon(kind === 'verified' ? 'circle-check' : 'circle-exclamation'),
      h('span', { class: 'pay-status-text', text }), extra);
  };

  const stop = () => {
    if (watch) clearTimeout(watch.timer);
    watch = null;
    stopBtn.hidden = true;
    for (const b of [promptBtn, cardBtn, paypalBtn]) b.disabled = false;
  };

  const poll = async () => {
    const w = watch;
    if (!w) return;
    let answer = null;
    try {
      answer = w.kind === 'paypal'
        ? await get(`/api/zarvik/customer-paypal/verify?orderId=${encodeURIComponent(w.reference)}`)
        : await get(`/api/zarvik/customer-paystack/verify?reference=${encodeURIComponent(w.reference)}`);
    } catch (err) {
      if (!err.unreachable) {
        stop();
        setState('failed', err.message);
        return;
      }
    }
    if (watch !== w) return; // stopped or replaced meanwhile
    if (answer && answer.paid === true) {
      // A Paystack confirmation names the amount it took; less than the cart is not this sale's payment.
      if (w.kind === 'paystack' && Number(answer.amount) + 0.005 < w.expected) {
        stop();
        setState('failed', `The gateway confirmed ${kes(answer.amount)}, less than the ${kes(w.expected)} asked. The reference was not filled in.`);
        return;
      }
      stop();
      setState('verified', w.kind === 'paypal' ? `Paid through PayPal. Reference ${w.reference}.` : `Paid ${kes(answer.amount)}. Reference ${w.reference}.`,
        badge('Verified', 'green', 'lock'));
      onVerified(w.reference);
      return;
    }
    const state = String(answer?.status || 'pending');
    if (STOPPED_STATES.has(state)) {
      stop();
      setState('failed', `The payment was not completed (${state}${answer?.gateway_response ? `: ${answer.gateway_response}` : ''}). Start again or take another payment.`);
      return;
    }
    if (Date.now() - w.started > WATCH.forMs) {
      stop();
      setState('failed', 'No confirmation yet. Check the customer\'s M-Pesa message or the gateway, or start again.');
      return;
    }
    w.timer = setTimeout(poll, WATCH.everyMs);
  };

  const startWatch = (kind, reference, text, link, expected) => {
    stop();
    watch = { kind, reference, started: Date.now(), expected, timer: null };
    for (const b of [promptBtn, cardBtn, paypalBtn]) b.disabled = true;
    stopBtn.hidden = false;
    const href = safeUrl(link);
    setState('waiting', text, href ? h('a', { href, target: '_blank', rel: 'noopener noreferrer', class: 'btn btn-small', dataset: { checkoutLink: '' } },
      icon('arrow-up-right-from-square'), h('span', { text: 'Open checkout' })) : null);
    watch.timer = setTimeout(poll, WATCH.everyMs);
  };

  const amountOrRefuse = () => {
    const amount = Number(total()) || 0;
    if (amount <= 0) {
      msg.show('Add items to the cart first: the amount to collect is the cart total.');
      return 0;
    }
    return Math.round(amount * 100) / 100;
  };

  const chargePaystack = async (button, hostedOnly) => {
    msg.clear();
    const amount = amountOrRefuse();
    if (!amount) return;
    await busy(button, async () => {
      try {
        const answer = await post('/api/zarvik/customer-paystack/charge', { amount, phone: mpesaPhone.value.trim(), hostedOnly });
        startWatch('paystack', answer.reference, answer.message, answer.authorization_url, amount);
      } catch (err) {
        msg.show(err.message);
      }
    });
  };

  promptBtn.addEventListener('click', () => {
    if (!mpesaPhone.value.trim()) {
      msg.show('Enter the customer\'s M-Pesa phone number first.');
      return;
    }
    chargePaystack(promptBtn, false);
  });
  cardBtn.addEventListener('click', () => chargePaystack(cardBtn, true));
  paypalBtn.addEventListener('click', async () => {
    msg.clear();
    if (!amountOrRefuse()) return;
    const amountUsd = Number(usd.value);
    if (!(amountUsd > 0)) {
      msg.show('Enter the amount in US dollars for PayPal.');
      return;
    }
    await busy(paypalBtn, async () => {
      try {
        const answer = await post('/api/zarvik/customer-paypal/create', { amountUsd, openBrowser: false });
        startWatch('paypal', answer.orderId, `PayPal checkout ready ($${money(answer.amountUsd)} USD). Watching for confirmation…`, answer.approve_url, 0);
      } catch (err) {
        msg.show(err.message);
      }
    });
  });
  stopBtn.addEventListener('click', () => {
    stop();
    setState('stopped', 'Stopped watching. The payment may still complete with the gateway.');
  });

  panel.el.addEventListener('toggle', () => {
    if (panel.el.open && !mpesaPhone.value) mpesaPhone.value = phone() || '';
  });

  panel.setMode = (label) => {
    mpesaRow.hidden = label !== 'M-Pesa Till';
    cardRow.hidden = label !== 'Card';
    panel.el.hidden = mpesaRow.hidden && cardRow.hidden;
    if (!mpesaPhone.value) mpesaPhone.value = phone() || '';
  };
  /** A new cart: nothing watched, nothing shown; a verified reference never carries over. */
  panel.reset = () => {
    stop();
    msg.clear();
    status.replaceChildren();
    delete status.dataset.state;
    mpesaPhone.value = '';
    usd.value = '';
    panel.el.open = false;
  };
  return panel;
}

/**
 * Cash received and the change to hand back. Shown for cash sales only; the amount stays on this
 * till (the sale records the cart total). `total()` gives the cart total in KES.
 */
export function cashPanel({ total }) {
  const panel = {};
  panel.input = input('cashTendered', { type: 'number', inputmode: 'decimal', min: '0', step: '0.01', id: 'cash-tendered', placeholder: 'Amount the customer gave' });
  const change = h('output', { class: 'cash-change mono', for: 'cash-tendered', id: 'cash-change', 'aria-live': 'polite' });
  panel.el = h('div', { class: 'cash-row', dataset: { pay: 'cash' } },
    field('Cash received (KES)', panel.input), h('div', { class: 'field' }, h('span', { class: 'field-label', text: 'Change' }), change));
  const received = () => {
    const text = panel.input.value.trim();
    return text === '' ? null : Number(text);
  };
  panel.update = () => {
    const given = received();
    const due = Math.round((Number(total()) || 0) * 100) / 100;
    change.classList.remove('bad-text');
    if (given === null || !Number.isFinite(given)) change.textContent = '—';
    else if (given + 0.005 < due) {
      change.classList.add('bad-text');
      change.textContent = `${kes(due - given)} short`;
    } else change.textContent = kes(given - due);
  };
  /** Why the cash cannot pay the cart, or '' (an empty field means the cash was not counted here). */
  panel.problem = () => {
    const given = received();
    if (given === null) return '';
    const due = Math.round((Number(total()) || 0) * 100) / 100;
    if (!Number.isFinite(given) || given < 0) return 'Enter the cash received as an amount in shillings, such as 500.';
    if (given + 0.005 < due) return `The cash received, ${kes(given)}, is less than the total of ${kes(due)}.`;
    return '';
  };
  panel.changeText = () => {
    const given = received();
    if (given === null || !Number.isFinite(given)) return '';
    const due = Math.round((Number(total()) || 0) * 100) / 100;
    return `Change to give: ${kes(given - due)}`;
  };
  panel.setShown = (shown) => { panel.el.hidden = !shown; };
  panel.reset = () => {
    panel.input.value = '';
    panel.update();
  };
  panel.input.addEventListener('input', () => panel.update());
  panel.update();
  return panel;
}

/** Marks a form control as the one a refusal is about (or clears the mark). */
export function markField(el, bad) {
  if (!el) return;
  el.toggleAttribute('aria-invalid', bad);
  el.closest('.field')?.classList.toggle('is-invalid', bad);
  if (bad) el.focus({ preventScroll: false });
}

export function clearMarks(root) {
  for (const el of root.querySelectorAll('[aria-invalid]')) markField(el, false);
}

/**
 * The control a refusal of the sale is about, read from its words: the payment reference, the
 * client's name or phone, the prescriber or the cash received. `fields` names those controls.
 */
export function fieldAtFault(message, fields) {
  const m = String(message || '').toLowerCase();
  if (/prescrib|doctor|clinician/.test(m)) return fields.prescriber;
  if (/reference|m-pesa|confirmation code|claim|slip|payment code/.test(m)) return fields.ref;
  if (/cash received/.test(m)) return fields.cash;
  if (/phone/.test(m)) return fields.phone;
  if (/client|patient|customer name/.test(m)) return fields.client;
  return null;
}
