// The suite's side of the engine: the information answer of GET /api/zarvik/info (installation,
// integration settings with masked secrets, notifications) and the unread count of notifications.
// Notifications carry no read flag, so "seen" is a marker kept in this browser (the shell script's
// helpers, also served on its own as /zarvik-shell.js).
import '../../shell/zarvik-shell.js';
import { get } from './api.js';

const shell = window.ZarvikShell;
let current = null;
let loading = null;
const subscribers = new Set();

export const suiteInfo = () => current;

/** Calls `fn(info)` after every successful load and after notifications are marked seen. */
export function onSuiteInfo(fn) {
  subscribers.add(fn);
}

function tell() {
  for (const fn of subscribers) fn(current);
}

/** Loads the information answer; concurrent calls share one request. Throws ApiError. */
/**
 * Reloads the suite information for a screen being shown; a failure other than an unreachable
 * engine (which the header already reports) is shown in the screen's message box.
 */
export async function refreshSuiteInfoInto(msg) {
  try {
    msg.clear();
    await loadSuiteInfo();
  } catch (err) {
    if (!err.unreachable) msg.show(err.message);
  }
}

export function loadSuiteInfo() {
  if (!loading) {
    loading = get('/api/zarvik/info')
      .then((data) => {
        current = data;
        tell();
        return data;
      })
      .finally(() => {
        loading = null;
      });
  }
  return loading;
}

const notifications = () => (current && Array.isArray(current.notifications) ? current.notifications : []);

/** Notifications newer than the last one this browser marked seen. */
export const unseenCount = () => shell.unseen(notifications());

export function markNotificationsSeen() {
  if (!current || unseenCount() === 0) return;
  shell.markSeen(notifications());
  tell();
}
