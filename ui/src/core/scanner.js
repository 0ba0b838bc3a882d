// Barcode scanners act as keyboards: they type the code much faster than a person and end it
// with Enter. This watcher collects such bursts while the focus is not in a text field (typing
// into a field stays with that field) and hands the code over.

const MAX_GAP_MS = 45; // scanners send a key every few milliseconds; people rarely below 80 ms
const MIN_LENGTH = 3;

function isEditable(el) {
  if (!el || el === document.body) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  return !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'range', 'color'].includes(el.type);
}

/**
 * Tracks keystroke timing for one text field: `isBurst()` tells, when Enter arrives, whether
 * the text was typed as one fast burst (a scan) rather than by hand.
 */
export function burstTracker(field) {
  let times = [];
  field.addEventListener('keydown', (e) => {
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) times.push(e.timeStamp);
    else if (e.key !== 'Enter' && e.key !== 'Shift') times = [];
  });
  field.addEventListener('input', () => {
    if (field.value === '') times = [];
  });
  return {
    isBurst(now) {
      const recent = times.slice(-Math.max(MIN_LENGTH, field.value.length));
      const all = [...recent, now];
      if (recent.length < MIN_LENGTH) return false;
      for (let i = 1; i < all.length; i++) if (all[i] - all[i - 1] > MAX_GAP_MS) return false;
      return true;
    },
    reset() {
      times = [];
    },
  };
}

/**
 * Listens on the whole document while `isActive()` says so; `onScan(code)` receives every burst
 * of at least three characters ended by Enter that was typed outside a text field.
 */
export function watchScanner(isActive, onScan) {
  let buffer = '';
  let last = 0;
  document.addEventListener('keydown', (e) => {
    if (!isActive() || isEditable(e.target) || e.ctrlKey || e.metaKey || e.altKey) {
      buffer = '';
      return;
    }
    if (e.timeStamp - last > MAX_GAP_MS) buffer = '';
    last = e.timeStamp;
    if (e.key === 'Enter') {
      if (buffer.length >= MIN_LENGTH) {
        e.preventDefault();
        const code = buffer;
        buffer = '';
        onScan(code);
      }
      buffer = '';
    } else if (e.key.length === 1) {
      buffer += e.key;
    }
  }, true);
}
