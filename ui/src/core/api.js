// The engine's JSON API: one fetch wrapper, the engine-reachability line and the busy state of buttons.

/** A refusal or failure of the engine, carrying the sentence meant for the user. */
export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body;
    /** True when the engine did not answer at all (stopped, network gone). */
    this.unreachable = status === 0;
  }
}

const listeners = new Set();
let reachable = true;

// The staff session of this tab, sent with every request so the engine knows who asks before it
// reads a body; and who to tell when the engine asks for a sign-in.
let sessionToken = '';
const signInListeners = new Set();

/** The header that carries this tab's staff session, for requests made without api(). */
export function sessionHeaders() {
  return sessionToken ? { 'X-Zvk-Token': sessionToken } : {};
}

/** Sets the staff session token sent with every request ('' for none). */
export function setSessionToken(token) {
  sessionToken = token || '';
}

/** Calls `fn(message)` whenever the engine answers 401: staff access wants a signed-in user. */
export function onSignInNeeded(fn) {
  signInListeners.add(fn);
}

/** Brings up the sign-in with `message`, as a 401 answer would. */
export function askSignIn(message) {
  for (const fn of signInListeners) fn(message || '');
}

/** Calls `fn(isReachable)` whenever the engine becomes reachable or unreachable. */
export function onReachability(fn) {
  listeners.add(fn);
}

function setReachable(value) {
  if (value === reachable) return;
  reachable = value;
  for (const fn of listeners) fn(value);
}

export const isReachable = () => reachable;

/**
 * Sends one request and returns the parsed JSON answer. Throws ApiError with the engine's own
 * sentence when the answer carries "ok": false or a non-2xx status, and with status 0 when the
 * engine cannot be reached.
 */
export async function api(method, path, body, { headers = {} } = {}) {
  const init = { method, headers: { Accept: 'application/json', ...headers }, cache: 'no-store' };
  if (sessionToken) init.headers['X-Zvk-Token'] = sessionToken;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    setReachable(false);
    throw new ApiError('The engine cannot be reached. Check that ApotraxPOS is running, then try again.', 0, null);
  }
  setReachable(true);
  const text = await response.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (data === null || typeof data !== 'object') {
    throw new ApiError(`The engine answered ${response.status} without a readable reply.`, response.status, text);
  }
  if (response.status === 401 && !path.startsWith('/api/zarvik/rbac/login')) {
    for (const fn of signInListeners) fn(data.error || '');
  }
  if (data.ok === false || !response.ok) {
    throw new ApiError(data.error || `The engine answered ${response.status}.`, response.status, data);
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body, options) => api('POST', path, body ?? {}, options);

/**
 * Runs `work` while `button` shows that it waits for the engine: disabled, aria-busy and a
 * spinner. The button comes back exactly as it was, also when `work` throws.
 */
export async function busy(button, work) {
  if (!button) return work();
  if (button.dataset.busy === '1') return undefined;
  button.dataset.busy = '1';
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.classList.add('is-busy');
  try {
    return await work();
  } finally {
    delete button.dataset.busy;
    button.disabled = wasDisabled;
    button.removeAttribute('aria-busy');
    button.classList.remove('is-busy');
  }
}

/** A random identifier for Idempotency-Key headers. */
export function randomKey() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  if (globalThis.crypto && crypto.getRandomValues) crypto.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
