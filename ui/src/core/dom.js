// Small DOM and formatting helpers shared by every screen.

/**
 * Creates an element. `props` keys: class, text, html (trusted markup only), on<Event> handlers,
 * dataset (object), style (object); anything else becomes an attribute (true = empty attribute,
 * false/null/undefined = omitted). Children may be nodes, strings, numbers, arrays or null.
 */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key === 'html') el.innerHTML = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'style' && typeof value === 'object') {
      for (const [prop, v] of Object.entries(value)) el.style.setProperty(prop.startsWith('--') ? prop : prop.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`), v);
    }
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2).toLowerCase(), value);
    else if (key in el && typeof value !== 'string') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/** An icon of the bundled icon font, e.g. icon('cart-shopping'). */
export function icon(name, extra = '') {
  return h('i', { class: `fa fa-${name}${extra ? ' ' + extra : ''}`, 'aria-hidden': 'true' });
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

/** Replaces the children of `el` by `children`. */
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

const moneyFormat = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

/** Money as the documents show it: 1,234.50 (no currency). */
export function money(value) {
  const n = Number(value);
  return moneyFormat.format(Number.isFinite(n) ? n : 0);
}

export const kes = (value) => `KES ${money(value)}`;

/** Today's local date as yyyy-mm-dd. */
export function todayIso(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Whole days from today to a yyyy-mm-dd date (negative when past); null for other texts. */
export function daysUntil(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso || '');
  if (!m) return null;
  const target = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((target - today) / 86400000);
}

/** The SKU as the engine stores it: trimmed, ASCII upper case, every blank a hyphen. */
export function normalizeSku(text) {
  return String(text || '')
    .replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '')
    .replace(/[a-z]/g, (c) => c.toUpperCase())
    .replace(/ /g, '-');
}

/** A short-lived note at the bottom of the screen. */
export function toast(message, kind = 'ok') {
  let host = $('#toasts');
  if (!host) {
    host = h('div', { id: 'toasts', class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(host);
  }
  const note = h('div', { class: `toast toast-${kind}` }, icon(kind === 'ok' ? 'circle-check' : 'triangle-exclamation'), h('span', { text: message }));
  host.append(note);
  setTimeout(() => note.classList.add('toast-out'), 3600);
  setTimeout(() => note.remove(), 4000);
}

/** Reads a form's named controls into an object of strings (checkboxes as booleans). */
export function formValues(form) {
  const out = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    out[el.name] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return out;
}

/** Sets a form's named controls from an object; absent keys are left alone. */
export function setFormValues(form, values) {
  for (const el of form.elements) {
    if (!el.name || !(el.name in values)) continue;
    const v = values[el.name];
    if (el.type === 'checkbox') el.checked = Boolean(v);
    else el.value = v === null || v === undefined ? '' : String(v);
  }
}

/** A labelled form field. `control` is an input/select/textarea element. */
export function field(labelText, control, { hint, wide, required } = {}) {
  const id = control.id || `f-${Math.random().toString(36).slice(2, 9)}`;
  control.id = id;
  if (required) control.required = true;
  const label = h('label', { for: id, class: 'field-label' });
  // A label written with {word} placeholders follows the outlet vocabulary (see applyVocab).
  if (labelText.includes('{')) label.dataset.v = labelText;
  label.textContent = labelText;
  return h('div', { class: `field${wide ? ' field-wide' : ''}` }, label, control, hint ? h('small', { class: 'field-hint', text: hint }) : null);
}

export function input(name, props = {}) {
  return h('input', { name, type: 'text', autocomplete: 'off', ...props });
}

export function select(name, options, props = {}) {
  return h('select', { name, ...props }, options.map(([value, label]) => h('option', { value, text: label })));
}

/** The in-place message area of a form: plain text, error or success. */
export function messageBox() {
  const box = h('div', { class: 'msg', role: 'alert', hidden: true });
  box.show = (text, kind = 'error') => {
    box.className = `msg msg-${kind}`;
    fill(box, icon(kind === 'error' ? 'circle-exclamation' : 'circle-check'), h('span', { text }));
    box.hidden = false;
  };
  box.clear = () => {
    box.hidden = true;
    box.replaceChildren();
  };
  return box;
}

/** A table inside its horizontal scroller. `columns` = [{label, cls}], rows appended by the caller. */
export function table(columns, { cls = '', caption } = {}) {
  const tbody = h('tbody');
  const wrap = h(
    'div',
    { class: 'table-wrap' },
    h('table', { class: `grid ${cls}` }, caption ? h('caption', { class: 'sr-only', text: caption }) : null,
      h('thead', {}, h('tr', {}, columns.map((c) => h('th', { class: c.cls || '', text: c.label, dataset: c.label.includes('{') ? { v: c.label } : undefined })))),
      tbody),
  );
  // Each cell carries its column's name, so that on a phone, where rows are shown as cards, every
  // value keeps its label; a date or time is never broken across lines.
  // The label is read from the heading as shown, after the outlet's words have replaced any
  // {placeholder} in it.
  const heads = [...wrap.querySelectorAll('thead th')];
  const label = (row) => {
    [...row.children].forEach((td, i) => {
      if (td.tagName !== 'TD' || td.hasAttribute('colspan')) return;
      const text = heads[i] ? heads[i].textContent.trim() : '';
      if (text && !td.dataset.label) td.dataset.label = text;
      if (/^\s*\d{4}-\d{2}-\d{2}/.test(td.textContent)) td.classList.add('is-date');
    });
  };
  new MutationObserver((changes) => {
    for (const change of changes) for (const node of change.addedNodes) if (node.tagName === 'TR') label(node);
  }).observe(tbody, { childList: true });
  return { wrap, tbody };
}

export function emptyRow(tbody, colspan, text) {
  tbody.append(h('tr', { class: 'empty' }, h('td', { colspan, text })));
}

export function badge(text, kind = 'muted', iconName) {
  return h('span', { class: `badge badge-${kind}` }, iconName ? icon(iconName) : null, text);
}

/**
 * Keeps a document rendered for paper (receipts, labels, reports) readable on a narrow screen: below
 * `designWidth` it is laid out at that width and zoomed down to fit, instead of squeezing its columns.
 */
export function fitDocument(container, doc, designWidth = 760) {
  const apply = () => {
    const style = getComputedStyle(container);
    const room = container.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (room > 0 && room < designWidth) {
      doc.style.width = `${designWidth}px`;
      doc.style.zoom = String(room / designWidth);
    } else {
      doc.style.width = '';
      doc.style.zoom = '';
    }
  };
  new ResizeObserver(apply).observe(container);
  apply();
}

let idSerial = 0;

/**
 * Gives every id inside `root` a suffix of its own and rewrites the url(#id) and #id references
 * that point at them. Documents from the engine carry fixed ids (the crest's gradient); with two
 * documents on the page, or a copy for printing, a reference could otherwise resolve to a hidden
 * twin and paint nothing.
 */
export function uniquifyIds(root) {
  const suffix = `-d${++idSerial}`;
  const renamed = new Map();
  for (const el of root.querySelectorAll('[id]')) {
    renamed.set(el.id, el.id + suffix);
    el.id += suffix;
  }
  if (!renamed.size) return root;
  const swap = (text) => text.replace(/url\(\s*(['"]?)#([^'")\s]+)\1\s*\)|^#(.+)$/g, (all, q, inUrl, bare) => {
    const id = inUrl || bare;
    if (!renamed.has(id)) return all;
    return inUrl ? `url(${q}#${renamed.get(id)}${q})` : `#${renamed.get(id)}`;
  });
  for (const el of root.querySelectorAll('*')) {
    for (const attr of Array.from(el.attributes)) {
      if (attr.name === 'id') continue;
      if (attr.value.includes('#')) {
        const next = swap(attr.value);
        if (next !== attr.value) el.setAttribute(attr.name, next);
      }
    }
  }
  return root;
}
