// The sign-in screen of staff access: a list of the active staff accounts, then a PIN pad that
// works by touch (the pad's keys) and by keyboard (digits, Backspace, Enter into the PIN field).
// It covers the whole page while it is open; nothing behind it can be reached.
import { h, icon, fill, messageBox } from '../core/dom.js';
import { busy } from '../core/api.js';
import { staffConfig, signIn } from '../core/staff.js';

const MAX_PIN = 8;

/**
 * Builds the overlay into document.body. `onSignedIn(user)` runs after a successful sign-in.
 * Returns { show(reason), hide(), isOpen() }.
 */
export function createSignIn({ appIcon, onSignedIn }) {
  const reason = h('p', { class: 'signin-reason', id: 'signin-reason', 'aria-live': 'polite' });
  const msg = messageBox();
  const users = h('div', { class: 'signin-users', role: 'list', 'aria-label': 'Staff accounts' });
  const who = h('p', { class: 'signin-who' });
  const pin = h('input', {
    type: 'password', id: 'signin-pin', name: 'pin', inputmode: 'numeric', autocomplete: 'off', maxlength: String(MAX_PIN),
    pattern: '[0-9]*', 'aria-label': 'PIN', class: 'signin-pin-input',
  });
  const dots = h('div', { class: 'pin-dots', 'aria-hidden': 'true' });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary btn-block', id: 'signin-submit' }, icon('right-to-bracket'), h('span', { text: 'Sign in' }));
  const back = h('button', { type: 'button', class: 'btn btn-ghost btn-block', id: 'signin-back' }, icon('arrow-left'), h('span', { text: 'Choose another account' }));
  const pad = h('div', { class: 'pin-pad', role: 'group', 'aria-label': 'PIN pad' });
  for (const key of ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'clear', '0', 'back']) {
    const label = key === 'clear' ? h('span', { text: 'Clear' }) : key === 'back' ? icon('delete-left') : h('span', { text: key });
    const aria = key === 'clear' ? 'Clear the PIN' : key === 'back' ? 'Delete the last digit' : key;
    pad.append(h('button', { type: 'button', class: `pin-key${/\d/.test(key) ? '' : ' pin-key-fn'}`, dataset: { key }, 'aria-label': aria }, label));
  }
  const pinForm = h('form', { class: 'signin-pin', id: 'signin-pin-form', hidden: true, novalidate: true }, who, dots, pin, pad, submit, back);
  const card = h('div', { class: 'signin-card' },
    h('div', { class: 'signin-head' }, h('img', { src: appIcon, alt: '', width: 48, height: 48 }),
      h('div', {}, h('h1', { id: 'signin-title', text: 'Staff sign-in' }), reason)),
    msg, users, pinForm);
  const root = h('div', { class: 'signin', id: 'signin', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'signin-title', hidden: true }, card);
  document.body.append(root);

  let chosen = null;

  const renderDots = () => {
    const n = pin.value.length;
    fill(dots, Array.from({ length: Math.max(4, n) }, (_, i) => h('span', { class: i < n ? 'dot on' : 'dot' })));
  };
  const keepDigits = () => {
    const digits = pin.value.replace(/\D/g, '').slice(0, MAX_PIN);
    if (digits !== pin.value) pin.value = digits;
    renderDots();
  };
  pin.addEventListener('input', keepDigits);
  pad.addEventListener('click', (e) => {
    const key = e.target.closest('[data-key]')?.dataset.key;
    if (!key) return;
    if (key === 'clear') pin.value = '';
    else if (key === 'back') pin.value = pin.value.slice(0, -1);
    else if (pin.value.length < MAX_PIN) pin.value += key;
    renderDots();
    pin.focus({ preventScroll: true });
  });

  const listUsers = () => {
    const config = staffConfig() || {};
    const roles = new Map((config.roles || []).map((r) => [String(r.id || '').toLowerCase(), r.name || r.id]));
    const active = (config.users || []).filter((u) => u.active !== false);
    fill(users, active.length ? active.map((u) => h('button', {
      type: 'button', class: 'signin-user', role: 'listitem', dataset: { user: u.id },
      onclick: (e) => pick(u, e.currentTarget),
    }, h('span', { class: 'signin-avatar', 'aria-hidden': 'true', text: initials(u.name || u.username || u.id) }),
    h('span', { class: 'signin-user-text' }, h('strong', { text: u.name || u.username || u.id }),
      // Another device without a session is told names only, no roles.
      u.roleId ? h('small', { text: roles.get(String(u.roleId).toLowerCase()) || u.roleId }) : null),
    u.hasPin ? icon('lock', 'signin-lock') : null)) : h('p', { class: 'muted', text: 'No active staff accounts. Ask the owner to add one at the till.' }));
  };

  const chooseAgain = () => {
    chosen = null;
    pinForm.hidden = true;
    users.hidden = false;
    pin.value = '';
    msg.clear();
    users.querySelector('button')?.focus();
  };
  back.addEventListener('click', chooseAgain);

  async function finish(button, user, typed) {
    msg.clear();
    try {
      const signedIn = await busy(button, () => signIn(user.id, typed));
      pin.value = '';
      hide();
      onSignedIn(signedIn);
    } catch (err) {
      pin.value = '';
      renderDots();
      msg.show(err.message);
      if (!pinForm.hidden) pin.focus();
    }
  }

  function pick(user, button) {
    msg.clear();
    if (!user.hasPin) return finish(button, user, '');
    chosen = user;
    fill(who, 'PIN for ', h('strong', { text: user.name || user.username || user.id }));
    users.hidden = true;
    pinForm.hidden = false;
    pin.value = '';
    renderDots();
    pin.focus();
    return undefined;
  }

  pinForm.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!chosen) return;
    if (!pin.value) {
      msg.show('Type your PIN first.');
      pin.focus();
      return;
    }
    finish(submit, chosen, pin.value);
  });

  function show(text) {
    reason.textContent = text || 'Choose your account to continue.';
    listUsers();
    if (root.hidden) {
      root.hidden = false;
      document.body.classList.add('signin-open');
      chooseAgain();
    }
  }
  function hide() {
    root.hidden = true;
    document.body.classList.remove('signin-open');
  }
  return { show, hide, isOpen: () => !root.hidden };
}

function initials(name) {
  return String(name).split(/[\s/]+/).filter(Boolean).slice(0, 2).map((w) => w[0].toUpperCase()).join('') || '?';
}
