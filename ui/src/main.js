// The application shell: navigation, the engine-reachability line, the snapshot refresh and the
// outlet's brand colour and words applied to every screen.
import { h, icon, fill, $, toast } from './core/dom.js';
import { onReachability, isReachable, busy } from './core/api.js';
import { reload, subscribe, state, vocab, applyVocab } from './core/state.js';
import dashboard from './screens/dashboard.js';
import counter from './screens/counter.js';
import catalogue from './screens/catalogue.js';
import stock from './screens/stock.js';
import sales from './screens/sales.js';
import refills from './screens/refills.js';
import returns from './screens/returns.js';
import importer from './screens/importer.js';
import reports from './screens/reports.js';
import settings from './screens/settings.js';
import system from './screens/system.js';
import backups from './screens/backups.js';
import messages from './screens/messages.js';
import devices from './screens/devices.js';
import { loadSuiteInfo, onSuiteInfo, unseenCount } from './core/suite.js';
import { installErrorReporter } from './core/error-report.js';

installErrorReporter();

const SCREENS = [dashboard, counter, catalogue, stock, sales, refills, returns, importer, reports, messages, devices, settings, backups, system];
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
const topbar = h('header', { class: 'topbar' },
  navToggle,
  h('a', { class: 'brand', href: '#/dashboard' }, h('img', { src: appIcon, alt: '', width: 36, height: 36 }),
    h('span', { class: 'brand-text' }, outletName, outletSub)),
  h('span', { class: 'conn', 'data-conn': '' }, h('span', { class: 'conn-dot' }), h('span', { class: 'conn-text', text: 'Connecting' })),
  bell, refreshBtn);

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
  return SCREENS.find((s) => s.id === id) || dashboard;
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
      if (!err.unreachable) toast(err.message, 'error');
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

refresh();
