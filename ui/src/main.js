// The application shell: navigation, the engine-reachability line, the snapshot refresh and the
// outlet's brand colour and words applied to every screen.
import { h, icon, fill, $, toast } from './core/dom.js';
import { onReachability, isReachable, busy } from './core/api.js';
import { reload, subscribe, state, vocab, applyVocab } from './core/state.js';
import dashboard from './screens/dashboard.js';
import counter from './screens/counter.js';
import catalogue from './screens/catalogue.js';
import stock from './screens/stock.js';
import stocktake from './screens/stocktake.js';
import adjustments from './screens/adjustments.js';
import disposal from './screens/disposal.js';
import sales from './screens/sales.js';
import refills from './screens/refills.js';
import returns from './screens/returns.js';
import importer from './screens/importer.js';
import reports from './screens/reports.js';
import settings from './screens/settings.js';
import system from './screens/system.js';
import backups from './screens/backups.js';
import messages from './screens/messages.js';
import customers from './screens/customers.js';
import teamsync from './screens/teamsync.js';
import staffScreen from './screens/staff.js';
import { createSignIn } from './screens/signin.js';
import { loadStaff, onStaff, staffOn, currentUser, signOut, can, mayView, mayUseTab, ACTIONS, onSignInNeeded, staffConfig } from './core/staff.js';
import devices from './screens/devices.js';
import { loadSuiteInfo, onSuiteInfo, unseenCount } from './core/suite.js';
import { installErrorReporter } from './core/error-report.js';

installErrorReporter();

const SCREENS = [dashboard, counter, catalogue, stock, stocktake, adjustments, disposal, sales, refills, returns, importer, reports, messages, customers, devices, settings, backups, teamsync, staffScreen, system];
const RETRY_MS = 5000;
const REFRESH_MS = 60000;

const app = $('#app');
const appIcon = app.dataset.appIcon;
const sections = new Map();
let current = null;

// ---- shell ----------------------------------------------------------------------------------

const offlineLine = h('div', { class: 'offline-line', id: 'offline-line', role: 'alert', hidden: true },
  icon('plug-circle-xmark'),
  h('span', { text: `The ApotraxPOS engine cannot be reached at ${location.origin}/. Changes cannot be saved until it is back; retrying every ${RETRY_MS / 1000} s.` }),
  h('button', { type: 'button', class: 'btn btn-small', onclick: (e) => refresh(e.currentTarget) }, 'Retry now'));

const navToggle = h('button', { type: 'button', class: 'btn btn-ghost icon-only nav-toggle', 'aria-label': 'Menu', 'aria-expanded': 'false', 'aria-controls': 'nav' }, icon('bars'));
const outletName = h('strong', { class: 'brand-name', 'data-outlet-name': '' }, 'ApotraxPOS');
const outletSub = h('span', { class: 'brand-sub', text: 'Pharmacy counter & expiry guard' });
const refreshBtn = h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'Reload from the engine', title: 'Reload from the engine' }, icon('rotate'));
const bellBadge = h('span', { class: 'nav-badge', hidden: true });
const bell = h('a', { class: 'btn btn-ghost icon-only bell', href: '#/system?tab=notifications', 'aria-label': 'Notifications', title: 'Notifications' }, icon('bell'), bellBadge);
// Who is signed in (staff access on only) and the way out.
const staffName = h('span', { class: 'staff-chip-name' });
const staffRole = h('small', { class: 'staff-chip-role' });
const signOutBtn = h('button', { type: 'button', class: 'btn btn-ghost icon-only', id: 'sign-out', 'aria-label': 'Sign out', title: 'Sign out' }, icon('right-from-bracket'));
const signInBtn = h('button', { type: 'button', class: 'btn btn-ghost', id: 'sign-in' }, icon('right-to-bracket'), h('span', { class: 'staff-chip-label', text: 'Sign in' }));
const staffChip = h('div', { class: 'staff-chip', id: 'staff-chip', hidden: true },
  h('span', { class: 'staff-chip-who' }, icon('circle-user'), h('span', { class: 'staff-chip-text' }, staffName, staffRole)), signOutBtn, signInBtn);
const topbar = h('header', { class: 'topbar' },
  navToggle,
  h('a', { class: 'brand', href: '#/dashboard' }, h('img', { src: appIcon, alt: '', width: 36, height: 36 }),
    h('span', { class: 'brand-text' }, outletName, outletSub)),
  h('span', { class: 'conn', 'data-conn': '' }, h('span', { class: 'conn-dot' }), h('span', { class: 'conn-text', text: 'Connecting' })),
  staffChip, bell, refreshBtn);

const nav = h('nav', { class: 'sidenav', id: 'nav', 'aria-label': 'Screens' },
  h('ul', {}, SCREENS.map((s) => h('li', {},
    h('a', { href: `#/${s.id}`, class: 'nav-link', dataset: { screen: s.id } }, icon(s.icon), h('span', { 'data-v': s.navTitle || s.title, text: s.navTitle || s.title }))))));
const navBadge = h('span', { class: 'nav-badge', hidden: true });
nav.querySelector('.nav-link[data-screen=system]').append(navBadge);
const scrim = h('div', { class: 'scrim', hidden: true });
const main = h('main', { class: 'content', id: 'content', tabindex: '-1' });
const loading = h('div', { class: 'loading', 'aria-live': 'polite' }, h('span', { class: 'spinner' }), h('span', { text: 'Loading the counter from the engine…' }));
main.append(loading);

const top = h('div', { class: 'top' }, offlineLine, topbar);
fill(app, top, h('div', { class: 'frame' }, nav, scrim, main));
// The side navigation sticks just below the top block, whose height grows with the offline line.
new ResizeObserver(() => document.documentElement.style.setProperty('--top-h', `${top.offsetHeight}px`)).observe(top);

function setNav(open) {
  document.body.classList.toggle('nav-open', open);
  navToggle.setAttribute('aria-expanded', String(open));
  scrim.hidden = !open;
}
navToggle.addEventListener('click', () => setNav(!document.body.classList.contains('nav-open')));
scrim.addEventListener('click', () => setNav(false));
nav.addEventListener('click', (e) => {
  if (e.target.closest('a')) setNav(false);
});

// ---- screens --------------------------------------------------------------------------------

function screenFromHash() {
  const id = location.hash.replace(/^#\/?/, '').split('?')[0];
  const screen = SCREENS.find((s) => s.id === id) || dashboard;
  if (mayView(screen.id)) return screen;
  // A hidden screen opened by its address: say so in plain words and stay on what is allowed.
  if (screen !== current) toast('Your account cannot open that screen. Ask your administrator if you need it.', 'error');
  return current && mayView(current.id) ? current : dashboard;
}

function showScreen() {
  const snapshot = state();
  if (!snapshot) return;
  loading.remove();
  const screen = screenFromHash();
  let section = sections.get(screen.id);
  if (!section) {
    section = h('section', { class: 'screen', id: `screen-${screen.id}`, dataset: { screen: screen.id } });
    screen.mount(section);
    sections.set(screen.id, section);
    main.append(section);
    screen.update(snapshot);
    applyVocab(section, vocab(snapshot));
  }
  for (const [id, sec] of sections) sec.hidden = id !== screen.id;
  for (const link of nav.querySelectorAll('.nav-link')) {
    if (link.dataset.screen === screen.id) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  if (current !== screen) {
    current = screen;
    document.title = `${screen.title.replace(/\{\w+\}/g, '').trim() || 'ApotraxPOS'} · ApotraxPOS`;
    screen.show?.();
    window.scrollTo(0, 0);
  }
}

window.addEventListener('hashchange', showScreen);

// ---- snapshot -------------------------------------------------------------------------------

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i;

// Suggestions shared by the forms of several screens.
const lists = h('div', { hidden: true });
document.body.append(lists);
function fillLists(s) {
  const uniq = (values) => [...new Set(values.map((v) => String(v || '').trim()).filter(Boolean))].sort();
  const datalist = (id, values) => h('datalist', { id }, uniq(values).map((v) => h('option', { value: v })));
  fill(lists,
    datalist('supplier-list', [...s.batches.map((b) => b.supplierName), ...s.supplierReturns.map((r) => r.supplierName)]),
    datalist('medicine-list', s.products.map((p) => p.productName)),
    datalist('category-list', s.products.map((p) => p.categoryName)),
    datalist('unit-list', ['Pack', 'Tablet', 'Capsule', 'Bottle', 'Tube', 'Sachet', 'Vial', 'Piece', ...s.products.map((p) => p.unitLabel)]),
    datalist('condition-list', ['Hypertension', 'Diabetes', 'Asthma', 'Epilepsy', 'HIV', 'Arthritis', ...s.patientRefills.map((r) => r.conditionName)]));
}

subscribe((snapshot) => {
  const words = vocab(snapshot);
  fillLists(snapshot);
  const brand = String(snapshot.settings.brandColor || '').trim();
  document.documentElement.style.setProperty('--brand', HEX.test(brand) ? brand : '#0d9488');
  outletName.textContent = words.outletName;
  outletSub.textContent = words.itemPlural;
  for (const el of document.querySelectorAll('[data-outlet-line]')) {
    el.textContent = [snapshot.settings.tagline, snapshot.settings.addressLine].filter(Boolean).join(' · ');
  }
  for (const id of sections.keys()) SCREENS.find((s) => s.id === id).update(snapshot);
  applyVocab(document, words);
  showScreen();
});

// Unread notifications on the System link and the bell.
onSuiteInfo(() => {
  const fresh = unseenCount();
  for (const el of [navBadge, bellBadge]) {
    el.hidden = fresh === 0;
    el.textContent = fresh > 9 ? '9+' : String(fresh);
  }
  bell.setAttribute('aria-label', fresh ? `Notifications, ${fresh} new` : 'Notifications');
});

// Whether the user has touched, clicked or typed yet: no note pops up before that.
let userActed = false;
for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, () => { userActed = true; }, { once: true, capture: true });

// While nobody is signed in, the figures of the last account are hidden behind the sign-in box.
function hideFigures(hidden) {
  document.body.classList.toggle('figures-hidden', hidden);
}

let retryTimer = null;
onReachability((up) => {
  offlineLine.hidden = up;
  document.body.classList.toggle('is-offline', !up);
  const conn = $('[data-conn]');
  conn.classList.toggle('is-down', !up);
  $('.conn-text', conn).textContent = up ? 'Engine online' : 'Engine offline';
  clearTimeout(retryTimer);
  // Back online: what happened meanwhile (for example a sale whose answer was lost) shows at once.
  if (!up) retryTimer = setTimeout(() => refresh(), RETRY_MS);
  else refresh();
});

/** Reloads the snapshot; failures show on the reachability line or as a note. */
export async function refresh(button) {
  const run = async () => {
    // The suite's answer (notifications) is refreshed beside the snapshot; its failure shows
    // on the System screen, not here.
    loadSuiteInfo().catch(() => {});
    try {
      await reload();
      if (!isReachable()) return;
      const conn = $('[data-conn]');
      conn.classList.remove('is-down');
      $('.conn-text', conn).textContent = 'Engine online';
    } catch (err) {
      // A refusal of a refresh nobody asked for (before any touch, or while signed out) is not
      // news: the sign-in box or the offline line already says what is needed.
      if (!err.unreachable && userActed && err.status !== 401) toast(err.message, 'error');
    }
  };
  return button ? busy(button, run) : run();
}

refreshBtn.addEventListener('click', () => refresh(refreshBtn));
setInterval(() => {
  if (document.visibilityState === 'visible' && isReachable()) refresh();
}, REFRESH_MS);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') refresh();
});

// ---- staff access ---------------------------------------------------------------------------

const onLoopback = ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname);
const signIn = createSignIn({
  appIcon,
  onSignedIn: (user) => {
    hideFigures(false);
    toast(`Signed in as ${user.name || user.username || user.id}.`);
    refresh();
  },
});

function roleName(user) {
  const roles = (staffConfig() && staffConfig().roles) || [];
  const role = roles.find((r) => String(r.id || '').toLowerCase() === String(user.roleId || '').toLowerCase());
  return (role && role.name) || user.roleId || 'Staff';
}

/** Shows and hides screens, suite tabs and action buttons as the current account allows. */
function applyAccess() {
  const user = currentUser();
  staffChip.hidden = !staffOn();
  signOutBtn.hidden = !user;
  signInBtn.hidden = Boolean(user);
  staffChip.querySelector('.staff-chip-who').hidden = !user;
  staffName.textContent = user ? (user.name || user.username || user.id) : '';
  staffRole.textContent = user ? roleName(user) : '';
  for (const link of nav.querySelectorAll('.nav-link')) link.closest('li').hidden = !mayView(link.dataset.screen);
  for (const action of ACTIONS) document.body.classList.toggle(`rbac-no-${action}`, !can(action));
  const tabs = [...document.querySelectorAll('#screen-system [role=tab][data-tab]')];
  for (const tab of tabs) tab.hidden = !mayUseTab(tab.dataset.tab);
  // An open tab the account may not use gives way to the first one it may.
  if (tabs.some((t) => t.hidden && t.getAttribute('aria-selected') === 'true')) tabs.find((t) => !t.hidden)?.click();
  if (current && !mayView(current.id)) location.hash = '#/dashboard';
}
onStaff(applyAccess);
// The System screen builds its tabs when first opened.
window.addEventListener('hashchange', () => setTimeout(applyAccess));

onSignInNeeded((message) => {
  if (staffOn() || !onLoopback) {
    hideFigures(true);
    loadStaff().catch(() => {}).finally(() => signIn.show(message));
  }
});
signInBtn.addEventListener('click', () => signIn.show());
signOutBtn.addEventListener('click', () => busy(signOutBtn, async () => {
  hideFigures(true);
  await signOut().catch((err) => toast(err.message, 'error'));
  signIn.show('Signed out. Choose your account to continue.');
}));

// The idle lock: after the configured minutes without a touch, click or key, the session ends
// and the sign-in covers the page.
let lastActivity = Date.now();
for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart']) {
  document.addEventListener(type, () => { lastActivity = Date.now(); }, { passive: true, capture: true });
}
setInterval(() => {
  const minutes = Number((staffConfig() || {}).autoLockMinutes) || 0;
  if (!staffOn() || !currentUser() || minutes <= 0 || signIn.isOpen()) return;
  if (Date.now() - lastActivity < minutes * 60000) return;
  hideFigures(true);
  signOut().catch(() => {}).finally(() => signIn.show(`Locked after ${minutes} idle minute${minutes === 1 ? '' : 's'}. Sign in to continue.`));
}, 5000);

loadStaff()
  .then((config) => {
    if (config.enabled && !config.currentUser && (config.requireLoginOnStart || !onLoopback)) {
      hideFigures(true);
      signIn.show();
    }
  })
  .catch(() => {});


refresh();
