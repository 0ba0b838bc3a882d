// Staff: the owner's screen of staff access. Users with their role, active switch, PIN (typed here,
// never shown: the engine keeps only a hash) and optional custom permissions; the roles with their
// screens, suite tabs and eight action flags; the switch that turns staff access on (only with a
// PIN on an owner account) with the sign-in and idle-lock settings; and the audit log.
import { h, icon, fill, field, input, messageBox, badge, table, emptyRow, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadStaff, staffConfig, staffOn, sessionToken, adoptConfig, askSignIn, can, ACTIONS } from '../core/staff.js';

const ACTION_LABELS = {
  canCreate: 'Create', canEdit: 'Edit', canDelete: 'Delete', canExport: 'Export', canPrint: 'Print',
  canViewFinancials: 'See financials', canManageSettings: 'Manage settings', canManageUsers: 'Manage users',
};
// The role editor names screens and tabs with the menu's own words, read from the menu itself so
// that a renamed menu entry (or the outlet type's word for the catalogue) renames the choice too.
const navWord = (screenId, fallback) => document.querySelector(`.nav-link[data-screen="${screenId}"] span`)?.textContent?.trim() || fallback;
const viewChoices = () => [['*', 'Every screen'], ['__preset_frontdesk__', 'Front desk set'], ['__preset_finance__', 'Finance set'],
  ...[['counter', 'Counter'], ['catalogue', 'Catalogue'], ['stock', 'Stock batches'], ['sales', 'Sales & reprints'], ['refills', 'Chronic refills'],
    ['returns', 'Supplier returns'], ['importer', 'Stock import'], ['reports', 'Reports'], ['settings', 'Settings']]
    .map(([id, fallback]) => [id, navWord(id, fallback)])];
// A suite tab opens menu screens or System tabs: it is named by them.
const tabChoices = () => [['*', 'Every tab'], ['customers', navWord('customers', 'Customers')],
  ['hardware', `${navWord('messages', 'Messages')} & ${navWord('devices', 'Devices')}`], ['backups', navWord('backups', 'Backups')],
  ['updates', `${navWord('system', 'System')} \u203a Updates`], ['support', `${navWord('system', 'System')} \u203a Support`],
  ['about', `${navWord('system', 'System')} \u203a This installation`]];
const PIN_RULE = /^\d{4,8}$/;

const clone = (v) => JSON.parse(JSON.stringify(v));

function check(label, checked, onchange, props = {}) {
  const control = h('input', { type: 'checkbox', checked: Boolean(checked), onchange: (e) => onchange(e.target.checked), ...props });
  return h('label', { class: 'check' }, control, h('span', { text: label }));
}

/** Checkboxes over `choices` editing the array `list` in place. */
function choiceGroup(legend, choices, list, name) {
  return h('fieldset', { class: 'choice-group', dataset: { group: name } }, h('legend', { text: legend }),
    choices.map(([value, label]) => check(label, list.includes(value), (on) => {
      const at = list.indexOf(value);
      if (on && at < 0) list.push(value);
      if (!on && at >= 0) list.splice(at, 1);
    }, { value })));
}

function flagGroup(legend, actions) {
  return h('fieldset', { class: 'choice-group flags', dataset: { group: 'actions' } }, h('legend', { text: legend }),
    ACTIONS.map((a) => check(ACTION_LABELS[a], actions[a] === true, (on) => { actions[a] = on; }, { name: a })));
}

export default {
  id: 'staff',
  title: 'Staff',
  icon: 'user-shield',

  mount(root) {
    this.msg = messageBox();
    this.enabled = h('input', { type: 'checkbox', id: 'staff-enabled', name: 'enabled' });
    this.requireLogin = h('input', { type: 'checkbox', id: 'staff-require-login', name: 'requireLoginOnStart' });
    this.autoLock = input('autoLockMinutes', { type: 'number', min: '0', max: '720', step: '1', id: 'staff-autolock', inputmode: 'numeric' });
    this.adminPin = input('adminPin', { type: 'password', id: 'staff-admin-pin', inputmode: 'numeric', autocomplete: 'off', maxlength: '8' });
    this.stateBadge = h('span', { class: 'staff-state' });
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', id: 'staff-save' }, icon('floppy-disk'), h('span', { text: 'Save staff access' }));
    this.users = h('div', { class: 'staff-users', id: 'staff-users' });
    this.roles = h('div', { class: 'staff-roles', id: 'staff-roles' });
    const audit = table([{ label: 'When' }, { label: 'Who' }, { label: 'What' }], { cls: 'audit-table', caption: 'Audit log' });
    this.auditBody = audit.tbody;

    const form = h('form', { class: 'staff-form', id: 'staff-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('section', { class: 'card' },
        h('h2', { class: 'card-title' }, icon('user-lock'), ' Staff access ', this.stateBadge),
        h('p', { class: 'muted small', text: 'While staff access is on, everyone signs in with their own account; what they may open and do follows their role. Phones and tablets on the shop\'s network can use the system only while it is on.' }),
        h('div', { class: 'form-grid' },
          h('label', { class: 'check' }, this.enabled, h('span', {}, 'Staff access is on', h('small', { class: 'block', text: 'Turning it on needs a 4-8 digit PIN on an active Owner / Administrator account.' }))),
          h('label', { class: 'check' }, this.requireLogin, h('span', { text: 'Ask for a sign-in when the page opens' })),
          field('Lock after this many idle minutes (0 = never)', this.autoLock),
          field('Owner PIN', this.adminPin, { hint: 'Needed only when you are not signed in as an owner.' }))),
      h('section', { class: 'card' },
        h('div', { class: 'card-head wrap' }, h('h2', { class: 'card-title' }, icon('users'), ' Users'),
          h('button', { type: 'button', class: 'btn btn-small', id: 'staff-add-user', onclick: () => this.addUser() }, icon('user-plus'), h('span', { text: 'Add user' }))),
        this.users),
      h('section', { class: 'card' },
        h('div', { class: 'card-head wrap' }, h('h2', { class: 'card-title' }, icon('id-badge'), ' Roles'),
          h('button', { type: 'button', class: 'btn btn-small', id: 'staff-add-role', onclick: () => this.addRole() }, icon('plus'), h('span', { text: 'Add role' }))),
        this.roles),
      h('div', { class: 'actions' }, this.saveBtn));

    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Staff' }),
        h('p', { class: 'lead', text: 'Accounts, PINs, roles and who may do what.' }))),
      this.msg, form,
      h('section', { class: 'card', id: 'staff-audit' }, h('h2', { class: 'card-title' }, icon('clock-rotate-left'), ' Audit log'), audit.wrap));
  },

  update() {},

  async show() {
    this.msg.clear();
    try {
      await loadStaff();
      this.render();
    } catch (err) {
      this.msg.show(err.message);
    }
  },

  render() {
    const config = staffConfig() || {};
    this.draft = { roles: clone(config.roles || []), users: clone(config.users || []) };
    this.enabled.checked = Boolean(config.enabled);
    this.requireLogin.checked = Boolean(config.requireLoginOnStart);
    this.autoLock.value = String(Number(config.autoLockMinutes) || 0);
    this.adminPin.value = '';
    fill(this.stateBadge, config.enabled ? badge('On', 'green', 'lock') : badge('Off', 'muted'));
    this.renderUsers();
    this.renderRoles();
    this.renderAudit(config.auditLog || []);
  },

  renderUsers() {
    const roleOptions = () => this.draft.roles.map((r) => [r.id, r.name || r.id]);
    fill(this.users, this.draft.users.map((user, index) => {
      if (!user.actions || typeof user.actions !== 'object') user.actions = {};
      const name = input('name', { value: user.name || '', 'aria-label': 'Name', oninput: (e) => { user.name = e.target.value; } });
      const username = input('username', { value: user.username || '', 'aria-label': 'Username', oninput: (e) => { user.username = e.target.value; } });
      const role = h('select', { name: 'roleId', 'aria-label': 'Role', onchange: (e) => { user.roleId = e.target.value; } },
        roleOptions().map(([value, label]) => h('option', { value, text: label, selected: String(value).toLowerCase() === String(user.roleId || '').toLowerCase() })));
      const pin = input('pin', {
        type: 'password', inputmode: 'numeric', autocomplete: 'new-password', maxlength: '8', 'aria-label': 'New PIN',
        placeholder: user.hasPin ? 'PIN set · type to change' : 'No PIN', oninput: (e) => { user.pin = e.target.value.trim(); },
      });
      const custom = h('div', { class: 'staff-custom', hidden: !user.useCustomPermissions },
        flagGroup('This user may', user.actions),
        choiceGroup('Screens', viewChoices(), user.allowedViews = Array.isArray(user.allowedViews) ? user.allowedViews : [], 'views'),
        choiceGroup('More screens and System tabs', tabChoices(), user.allowedSuiteTabs = Array.isArray(user.allowedSuiteTabs) ? user.allowedSuiteTabs : [], 'tabs'));
      return h('article', { class: 'staff-user', dataset: { user: user.id || `new-${index}` } },
        h('div', { class: 'form-grid' }, field('Name', name), field('Username', username), field('Role', role), field('PIN (4-8 digits)', pin)),
        h('div', { class: 'staff-user-foot' },
          check('Active', user.active !== false, (on) => { user.active = on; }, { name: 'active' }),
          check('Own permissions instead of the role\'s', user.useCustomPermissions, (on) => { user.useCustomPermissions = on; custom.hidden = !on; }, { name: 'useCustomPermissions' }),
          user.hasPin ? badge('PIN set', 'green', 'lock') : badge('No PIN', 'muted'),
          h('button', { type: 'button', class: 'btn btn-small btn-ghost btn-danger-text', dataset: { action: 'remove-user' },
            onclick: () => { this.draft.users.splice(index, 1); this.renderUsers(); } }, icon('trash'), h('span', { text: 'Remove' }))),
        custom);
    }));
  },

  renderRoles() {
    fill(this.roles, this.draft.roles.map((role, index) => {
      if (!role.actions || typeof role.actions !== 'object') role.actions = {};
      role.allowedViews = Array.isArray(role.allowedViews) ? role.allowedViews : [];
      role.allowedSuiteTabs = Array.isArray(role.allowedSuiteTabs) ? role.allowedSuiteTabs : [];
      return h('details', { class: 'staff-role', dataset: { role: role.id } },
        h('summary', {}, h('strong', { text: role.name || role.id }), role.isSystem ? badge('Built in', 'muted') : null,
          h('small', { class: 'muted block', text: role.description || '' })),
        h('div', { class: 'form-grid' },
          field('Name', input('roleName', { value: role.name || '', oninput: (e) => { role.name = e.target.value; } })),
          field('Description', input('roleDescription', { value: role.description || '', oninput: (e) => { role.description = e.target.value; } }), { wide: true })),
        check('Full access', role.fullAccess, (on) => { role.fullAccess = on; }, { name: 'fullAccess' }),
        flagGroup('This role may', role.actions),
        choiceGroup('Screens', viewChoices(), role.allowedViews, 'views'),
        choiceGroup('More screens and System tabs', tabChoices(), role.allowedSuiteTabs, 'tabs'),
        role.isSystem ? null : h('button', { type: 'button', class: 'btn btn-small btn-ghost btn-danger-text',
          onclick: () => { this.draft.roles.splice(index, 1); this.renderRoles(); this.renderUsers(); } }, icon('trash'), h('span', { text: 'Remove role' })));
    }));
  },

  renderAudit(log) {
    this.auditBody.replaceChildren();
    if (!log.length) {
      emptyRow(this.auditBody, 3, can('canManageUsers') ? 'Nothing recorded yet.' : 'The audit log is shown to those who manage staff.');
      return;
    }
    for (const entry of log) {
      this.auditBody.append(h('tr', {}, h('td', { class: 'mono nowrap', text: entry.ts || '' }), h('td', { text: entry.actor || '' }), h('td', { text: entry.event || '' })));
    }
  },

  addUser() {
    const cashier = this.draft.roles.find((r) => r.id === 'cashier') || this.draft.roles[0] || { id: 'cashier' };
    this.draft.users.push({ name: '', username: '', roleId: cashier.id, active: true, useCustomPermissions: false, allowedViews: [], allowedSuiteTabs: [], actions: {} });
    this.renderUsers();
    this.users.lastElementChild?.querySelector('input')?.focus();
  },

  addRole() {
    const id = `role-${Date.now().toString(36)}`;
    this.draft.roles.push({ id, name: 'New role', description: '', isSystem: false, fullAccess: false, allowedViews: ['__preset_frontdesk__'], allowedSuiteTabs: [], actions: { canPrint: true } });
    this.renderRoles();
    this.renderUsers();
  },

  async save() {
    this.msg.clear();
    const bad = this.draft.users.find((u) => u.pin && !PIN_RULE.test(u.pin));
    if (bad) {
      this.msg.show(`The PIN of ${bad.name || bad.username || 'a new user'} must be 4 to 8 digits.`);
      return;
    }
    const adminPin = this.adminPin.value.trim();
    if (adminPin && !PIN_RULE.test(adminPin)) {
      this.msg.show('The owner PIN is 4 to 8 digits.');
      return;
    }
    const minutes = Math.max(0, Math.min(720, Math.round(Number(this.autoLock.value) || 0)));
    const users = this.draft.users.map((u) => {
      const copy = { ...u };
      delete copy.hasPin;
      if (!copy.pin) delete copy.pin;
      return copy;
    });
    // Turning staff access on ends every session; the engine opens one again only for the owner
    // who proves the PIN, so the owner PIN typed on this screen goes along.
    const turningOn = this.enabled.checked && !staffOn();
    const typedOwner = this.draft.users.find((u) => String(u.roleId || '').toLowerCase() === 'admin' && u.active !== false && u.pin);
    const body = {
      token: sessionToken(), adminPin: adminPin || (turningOn && typedOwner ? typedOwner.pin : ''), enabled: this.enabled.checked,
      requireLoginOnStart: this.requireLogin.checked, autoLockMinutes: minutes, roles: this.draft.roles, users,
    };
    try {
      const answer = await busy(this.saveBtn, () => post('/api/zarvik/rbac/save', body));
      adoptConfig(answer);
      this.render();
      toast(answer.enabled ? 'Staff access saved. It is on.' : 'Staff access saved.');
      // The save ended this session (staff access turned on, or this account's PIN or role changed).
      if (answer.enabled && !answer.currentUser) askSignIn('Staff access is on. Sign in with your PIN to continue.');
    } catch (err) {
      this.msg.show(err.message);
    }
  },
};
