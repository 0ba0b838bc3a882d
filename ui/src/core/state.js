// The latest snapshot of GET /api/state and the outlet vocabulary taken from its settings.
import { get } from './api.js';
import { $$ } from './dom.js';

let current = null;
const subscribers = new Set();
let loading = null;

export const state = () => current;

/** Calls `fn(state)` after every successful reload. */
export function subscribe(fn) {
  subscribers.add(fn);
}

/**
 * Reloads the snapshot from the engine and tells every subscriber. Concurrent calls share one
 * request. Throws ApiError when the engine refuses or cannot be reached.
 */
export function reload() {
  if (!loading) {
    loading = get('/api/state')
      .then((data) => {
        current = normalize(data);
        for (const fn of subscribers) fn(current);
        return current;
      })
      .finally(() => {
        loading = null;
      });
  }
  return loading;
}

function normalize(data) {
  const list = (v) => (Array.isArray(v) ? v : []);
  return {
    settings: data.settings || {},
    kpis: data.kpis || {},
    dueRefillsCount: Number(data.dueRefillsCount) || 0,
    progress: data.progress || { healthyPct: 0, statusLabel: '', milestones: [] },
    products: list(data.products),
    batches: list(data.batches),
    recentSales: list(data.recentSales),
    controlledLogs: list(data.controlledLogs),
    patientRefills: list(data.patientRefills),
    supplierReturns: list(data.supplierReturns),
    kpisToday: data.kpisToday || {},
    paymentModeTotals: data.paymentModeTotals || {},
  };
}

const fallbackVocab = {
  outletName: 'ApotraxPOS',
  itemSingular: 'Medicine / Item',
  itemPlural: 'Medicines & Sundries',
  clientSingular: 'Patient / Customer',
  prescriberLabel: 'Prescribing Doctor / Clinician',
  licenseLabel: 'PPB Reg No & KRA PIN',
  sign1Title: 'Superintendent Pharmacist',
  sign2Title: 'Pharmacy Director',
  sign3Title: 'Dispensing Pharmacist / Tech',
};

/** The outlet's words, with the pharmacy words standing in for empty settings. */
export function vocab(s = current) {
  const settings = (s && s.settings) || {};
  const out = {};
  for (const [key, fallback] of Object.entries(fallbackVocab)) {
    const value = typeof settings[key] === 'string' ? settings[key].trim() : '';
    out[key] = value || fallback;
  }
  out.expiryWarnDays = Number(settings.expiryWarnDays) || 90;
  return out;
}

/** Fills a "{word}" template from the vocabulary. */
export function say(template, words = vocab()) {
  return template.replace(/\{(\w+)\}/g, (_, key) => (key in words ? String(words[key]) : `{${key}}`));
}

/**
 * Rewrites every element marked with data-v (text), data-v-ph (placeholder) or data-v-title
 * (title) under `root` from its template, so labels follow the outlet preset.
 */
export function applyVocab(root = document, words = vocab()) {
  for (const el of $$('[data-v]', root)) el.textContent = say(el.dataset.v, words);
  for (const el of $$('[data-v-ph]', root)) el.placeholder = say(el.dataset.vPh, words);
  for (const el of $$('[data-v-title]', root)) el.title = say(el.dataset.vTitle, words);
}
