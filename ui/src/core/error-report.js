// Reports display errors to the maker: an error thrown and not caught anywhere on the page, or a
// promise rejected with nobody to handle it. Answers of the engine (ApiError) are not display
// errors and are never reported. Each distinct message is reported once per page load, at most
// MAX_REPORTS in all, and a failure of the report itself is dropped silently, so a broken page or
// an unreachable engine can never make the reporter repeat itself.
import { ApiError, sessionHeaders } from './api.js';
import { toast } from './dom.js';

const MAX_REPORTS = 3;
const reported = new Set();

function sectionNow() {
  const id = location.hash.replace(/^#\/?/, '').split('?')[0];
  return id || 'workspace';
}

// Notices the browser raises about its own layout work, not faults of the page: a ResizeObserver
// whose callbacks changed sizes again within one frame is simply run on the next frame.
const BENIGN = [/^ResizeObserver loop/i];

function report(error, fallbackMessage) {
  if (error instanceof ApiError) return;
  const message = String((error && error.message) || fallbackMessage || '').trim().slice(0, 500) || 'Unexpected display issue';
  if (BENIGN.some((re) => re.test(message))) return;
  if (reported.has(message) || reported.size >= MAX_REPORTS) return;
  reported.add(message);
  const body = {
    section: sectionNow(),
    error_message: message,
    error_stack: String((error && error.stack) || '').slice(0, 4000),
    url: location.href,
    user_agent: navigator.userAgent,
  };
  fetch('/api/zarvik/error-report', { method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json', ...sessionHeaders() }, body: JSON.stringify(body), cache: 'no-store' })
    .then((res) => res.json())
    .then((answer) => {
      if (answer && typeof answer.message === 'string') toast(`Something went wrong on this screen. ${answer.message}`, 'error');
    })
    .catch(() => {});
}

/** Starts listening for uncaught errors of the page. */
export function installErrorReporter() {
  window.addEventListener('error', (event) => report(event.error, event.message));
  window.addEventListener('unhandledrejection', (event) => report(event.reason, 'Unhandled promise rejection'));
}
