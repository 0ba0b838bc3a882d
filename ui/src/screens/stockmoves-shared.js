// Shared by the stock take, adjustment, disposal and refund screens: who may do what, and a
// window for the documents the engine answers with (disposal record, credit note).
import { h, icon, fill, fitDocument, uniquifyIds } from '../core/dom.js';
import { printDocument } from '../core/print.js';
import { staffOn, staffConfig, currentUser, can, onStaff } from '../core/staff.js';

/**
 * Whether the current account may adjust stock, approve a count or refund ('canAdjustStock',
 * 'canApproveCount', 'canRefund'): the rule the engine applies. Where the role or user does not
 * name the flag, the owner and managers have it and nobody else does.
 */
export function mayStock(action) {
  if (!staffOn()) return true;
  if (can(action)) return true;
  const user = currentUser();
  if (!user || user.active === false) return false;
  const names = (holder) => Boolean(holder && holder.actions && typeof holder.actions === 'object' && action in holder.actions);
  if (user.useCustomPermissions && names(user)) return false;
  const roleId = String(user.roleId || '').toLowerCase();
  const role = ((staffConfig() || {}).roles || []).find((r) => String(r.id || '').toLowerCase() === roleId);
  if (names(role)) return false;
  return roleId === 'admin' || roleId === 'manager' || can('canManageSettings');
}

const RIGHTS = ['canAdjustStock', 'canApproveCount', 'canRefund'];

/**
 * Marks the page with the stock rights the account lacks (body classes stock-no-<right>), so every
 * element with a data-stock-right the account lacks is hidden, also one built later.
 */
export function applyStockRights() {
  for (const right of RIGHTS) document.body.classList.toggle(`stock-no-${right}`, !mayStock(right));
}
onStaff(applyStockRights);

let dialog = null;

/**
 * Shows engine documents in one window, a tab each: `docs` = [{label, html} | {label, text}];
 * `title` heads the window and names the printout.
 */
export function showStockDocuments(title, docs) {
  if (!dialog) {
    dialog = h('dialog', { class: 'docview stockdoc', 'aria-labelledby': 'stockdoc-title' });
    document.body.append(dialog);
  }
  const body = h('div', { class: 'docview-body' });
  const tabs = h('div', { class: 'tabs', role: 'tablist' });
  const printBtn = h('button', { type: 'button', class: 'btn btn-primary', 'data-action': 'print' }, icon('print'), h('span', { text: 'Print' }));
  let active = null;
  const show = (doc) => {
    active = doc;
    if (!doc.node) {
      doc.node = doc.html !== undefined ? uniquifyIds(h('div', { class: 'doc-html', html: doc.html }))
        : h('div', { class: 'thermal-sheet' }, h('pre', { class: 'thermal-text', text: doc.text || '' }));
    }
    fill(body, doc.node);
    if (doc.html !== undefined) fitDocument(body, doc.node);
    for (const tab of tabs.children) tab.setAttribute('aria-selected', String(tab.dataset.doc === doc.label));
  };
  for (const doc of docs) tabs.append(h('button', { type: 'button', role: 'tab', class: 'tab', dataset: { doc: doc.label }, onclick: () => show(doc) }, h('span', { text: doc.label })));
  printBtn.addEventListener('click', () => printDocument(active.node, active.html !== undefined ? 'a4' : 'roll80', `${title} - ${active.label}`));
  const close = () => dialog.close();
  fill(dialog,
    h('header', { class: 'docview-head' }, h('div', {}, h('h2', { id: 'stockdoc-title', text: title })),
      h('button', { type: 'button', class: 'btn btn-ghost icon-only', 'aria-label': 'Close', onclick: close }, icon('xmark'))),
    h('div', { class: 'docview-bar' }, tabs, printBtn),
    body,
    h('footer', { class: 'docview-foot' }, h('button', { type: 'button', class: 'btn', onclick: close }, icon('check'), h('span', { text: 'Done' }))));
  show(docs[0]);
  if (!dialog.open) dialog.showModal();
}

/** The reasons an adjustment may give, as the engine names them. */
export const ADJUST_REASONS = [
  ['count correction', 'Count correction'], ['damaged', 'Damaged'], ['expired', 'Expired'],
  ['theft or loss', 'Theft or loss'], ['donation', 'Donation'], ['other', 'Other (note required)'],
];
