// Staff access as the page sees it: the engine's public staff configuration, this tab's session,
// and what the signed-in member of staff may see and do. The engine decides every request; this
// module only hides what would be refused anyway, so nobody is offered a screen or a button that
// ends in "restricted".
import { get, post, setSessionToken, onSignInNeeded, askSignIn } from './api.js';

const TOKEN_KEY = 'apotrax.staffToken';
const ALL_ACTIONS = ['canCreate', 'canEdit', 'canDelete', 'canExport', 'canPrint', 'canViewFinancials', 'canManageSettings', 'canManageUsers'];

// The view presets of the system roles, as screen ids. The dashboard is always open: every
// signed-in member of staff lands somewhere.
const PRESETS = {
  __preset_frontdesk__: ['dashboard', 'counter', 'sales', 'refills'],
  __preset_finance__: ['dashboard', 'sales', 'reports'],
  0: ['dashboard'],
};
// Screens that need an action flag besides being listed in the allowed views.
const SCREEN_ACTIONS = { settings: 'canManageSettings', importer: 'canCreate', staff: 'canManageUsers' };
// Screens that are suite tabs as far as the allowed tab lists go.
// Customers are the customers tab; messaging (SMS through providers or the
// modem) sits with the hardware tab; team sync keeps the room's password, so
// it goes with the integration settings.
const SCREEN_TABS = { backups: 'backups', customers: 'customers', messages: 'hardware', devices: 'hardware', sync: 'integrations' };
// System tabs not named in the roles' tab lists, and the flag each needs instead.
const TAB_ACTIONS = { integrations: 'canManageSettings', etims: 'canManageSettings', notifications: null };

let config = null;
let token = '';
try {
  token = sessionStorage.getItem(TOKEN_KEY) || '';
} catch {
  token = '';
}
setSessionToken(token);
const subscribers = new Set();

export const staffConfig = () => config;
export const staffOn = () => Boolean(config && config.enabled);
export const sessionToken = () => token;
/** The signed-in member of staff (with staff access off, the owner account), or null. */
export const currentUser = () => (config && config.currentUser) || null;

/** Calls `fn(config)` after every load, sign-in and sign-out. */
export function onStaff(fn) {
  subscribers.add(fn);
}

function tell() {
  for (const fn of subscribers) fn(config);
}

function keepToken(value) {
  token = value || '';
  setSessionToken(token);
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {
    // A page without storage keeps the session in memory only.
  }
}

/** Loads the public configuration for this tab's session. Throws ApiError. */
export async function loadStaff() {
  const data = await get(`/api/zarvik/rbac/config${token ? `?token=${encodeURIComponent(token)}` : ''}`);
  config = data;
  // A session the engine no longer knows (signed out elsewhere, suspended, engine restarted) is dropped.
  if (token && data.enabled && !data.currentUser) keepToken('');
  tell();
  return config;
}

/** Signs in; throws ApiError with the engine's words (wrong PIN, suspended, not found). */
export async function signIn(userId, pin) {
  const answer = await post('/api/zarvik/rbac/login', { userId, pin });
  keepToken(answer.token);
  config = answer.config;
  tell();
  return answer.user;
}

/** Ends this tab's session on the engine (recorded in the audit log) and forgets it here. */
export async function signOut() {
  const old = token;
  keepToken('');
  try {
    await post('/api/zarvik/rbac/logout', { token: old });
  } finally {
    await loadStaff().catch(() => {});
  }
}

/** Keeps the configuration an owner's save answered with (and the session it opened). */
export function adoptConfig(answer) {
  if (answer.token) keepToken(answer.token);
  config = answer;
  tell();
}

// ---- what the current user may see and do ------------------------------------------------------

function roleOf(user) {
  const roles = (config && Array.isArray(config.roles)) ? config.roles : [];
  const id = String(user.roleId || '').toLowerCase();
  return roles.find((r) => String(r.id || '').toLowerCase() === id) || null;
}

function unrestricted() {
  if (!staffOn()) return true;
  const user = currentUser();
  if (!user) return false;
  const role = roleOf(user);
  return Boolean((role && role.fullAccess) || String(user.roleId || '').toLowerCase() === 'admin');
}

/** Whether the current user may take the action; the same rule the engine applies. */
export function can(action) {
  if (unrestricted()) return true;
  const user = currentUser();
  if (!user || user.active === false) return false;
  if (user.useCustomPermissions && user.actions && typeof user.actions === 'object') return user.actions[action] === true;
  const role = roleOf(user);
  return Boolean(role && role.actions && role.actions[action] === true);
}

function allowedList(key) {
  const user = currentUser();
  if (!user) return [];
  const source = user.useCustomPermissions && Array.isArray(user[key]) ? user[key] : (roleOf(user) || {})[key];
  return Array.isArray(source) ? source.map(String) : [];
}

/** Whether the screen with this id is offered to the current user. */
export function mayView(screenId) {
  if (screenId === 'staff' && !staffOn()) return true;
  if (unrestricted()) return true;
  if (!currentUser()) return screenId === 'dashboard';
  if (SCREEN_ACTIONS[screenId] && !can(SCREEN_ACTIONS[screenId])) return false;
  if (SCREEN_TABS[screenId]) return mayUseTab(SCREEN_TABS[screenId]);
  if (screenId === 'dashboard' || screenId === 'system') return true;
  const views = allowedList('allowedViews');
  if (views.includes('*')) return true;
  return views.some((v) => v === screenId || (PRESETS[v] || []).includes(screenId));
}

/** Whether the suite tab with this id (System tabs, Backups) is offered to the current user. */
export function mayUseTab(tabId) {
  if (unrestricted()) return true;
  if (!currentUser()) return tabId === 'about';
  if (tabId in TAB_ACTIONS) return TAB_ACTIONS[tabId] === null || can(TAB_ACTIONS[tabId]);
  const tabs = allowedList('allowedSuiteTabs');
  return tabs.includes('*') || tabs.includes(tabId);
}

/** Names of the eight action flags, in the order the staff screen shows them. */
export const ACTIONS = ALL_ACTIONS;

// A refusal for want of a session (401) brings up the sign-in; the page's own message says why.
export { onSignInNeeded, askSignIn };
