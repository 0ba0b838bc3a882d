// Customers: the customer list kept for recall at the counter (search, add, edit, delete). It
// lives in the suite's data files, not in the pharmacy snapshot, so this screen loads it itself
// when it is shown. The business's own details are the outlet's, edited in Settings.
import { h, icon, fill, field, input, messageBox, table, emptyRow, formValues, setFormValues, toast } from '../core/dom.js';
import { api, get, post, busy } from '../core/api.js';

const SEARCHED = ['name', 'phone', 'email', 'kraPin', 'nfcTag', 'address', 'notes'];
const text = (v) => (typeof v === 'string' ? v : '');

export default {
  id: 'customers',
  title: 'Customers',
  navTitle: 'Customers',
  icon: 'address-book',

  mount(root) {
    this.customers = [];
    this.listMsg = messageBox();
    this.search = h('input', { type: 'search', class: 'filter', id: 'customer-search', 'aria-label': 'Search customers', placeholder: 'Search by name, phone, e-mail, tax PIN or NFC tag' });
    this.search.addEventListener('input', () => this.renderList());
    this.count = h('span', { class: 'count-pill' }, '0');
    const t = table([{ label: 'Customer' }, { label: 'Contact' }, { label: 'Tax PIN' }, { label: 'NFC tag' }, { label: 'Saved' }, { label: '' }], { cls: 'customer-table', caption: 'Customers' });
    this.tbody = t.tbody;

    this.msg = messageBox();
    this.formTitle = h('span', { text: 'New customer' });
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary' }, icon('floppy-disk'), h('span', { text: 'Save customer' }));
    this.form = h('form', { class: 'card', id: 'customer-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('user-plus'), ' ', this.formTitle),
        h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'new-customer' }, onclick: () => this.clear() }, icon('eraser'), h('span', { text: 'New' }))),
      h('input', { type: 'hidden', name: 'id', value: '' }),
      h('div', { class: 'form-grid' },
        field('Name', input('name', { maxlength: 160, autocomplete: 'off' }), { required: true }),
        field('Phone', input('phone', { type: 'tel', inputmode: 'tel', maxlength: 40, placeholder: '07xx xxx xxx' })),
        field('E-mail', input('email', { type: 'email', maxlength: 200 })),
        field('Tax PIN (KRA)', input('kraPin', { maxlength: 20, class: 'mono' })),
        field('Address', input('address', { maxlength: 240 }), { wide: true }),
        field('NFC tag', input('nfcTag', { maxlength: 64, class: 'mono' }), { hint: 'The tag of a loyalty card, if the customer has one' }),
        field('Notes', h('textarea', { name: 'notes', rows: 2, maxlength: 1000 }), { wide: true })),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));

    // The business's own details are the outlet's details: one record, edited in Settings.
    const business = h('section', { class: 'card', id: 'business-details-link' },
      h('h2', { class: 'card-title' }, icon('building'), ' Your business details'),
      h('p', { class: 'muted small', text: 'Your outlet\u2019s name, phone, PPB registration, KRA PIN and other details are kept in one place, Settings, and used on every receipt, report and message.' }),
      h('a', { class: 'btn', href: '#/settings' }, icon('gear'), h('span', { text: 'Open Settings' })));
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Customers' }),
        h('p', { class: 'lead', text: 'Customers you serve often, offered at the counter as their name is typed.' }))),
      h('section', { class: 'card', id: 'customer-list' },
        h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('address-book'), ' Customers ', this.count)),
        h('div', { class: 'search-box' }, icon('magnifying-glass', 'search-icon'), this.search),
        this.listMsg, t.wrap),
      h('div', { class: 'two-col records-forms' }, this.form, business));
  },

  update() {
    // Customers and the business profile are not part of the pharmacy snapshot.
  },

  show() {
    this.load();
  },

  async load() {
    this.listMsg.clear();
    try {
      const list = await get('/api/zarvik/customers');
      this.setCustomers(list.customers);
    } catch (err) {
      if (!err.unreachable) this.listMsg.show(err.message);
    }
  },

  setCustomers(list) {
    this.customers = Array.isArray(list) ? list.filter((c) => c && typeof c === 'object') : [];
    this.renderList();
  },

  renderList() {
    const words = this.search.value.trim().toLowerCase().split(/\s+/).filter(Boolean);
    const rows = this.customers.filter((c) => {
      const hay = SEARCHED.map((k) => text(c[k]).toLowerCase()).join(' ');
      return words.every((w) => hay.includes(w));
    });
    this.count.textContent = String(this.customers.length);
    this.tbody.replaceChildren();
    if (!this.customers.length) emptyRow(this.tbody, 6, 'No customers saved yet. Add one below.');
    else if (!rows.length) emptyRow(this.tbody, 6, 'No customer matches the search.');
    for (const c of rows) {
      const actions = h('td', { class: 'row-actions' });
      const row = h('tr', { dataset: { customer: text(c.id) } },
        h('td', {}, h('strong', { text: text(c.name) }), c.notes ? h('div', { class: 'muted small', text: text(c.notes) }) : null,
          c.address ? h('div', { class: 'muted small', text: text(c.address) }) : null),
        h('td', {}, h('div', { text: text(c.phone) }), h('div', { class: 'muted small', text: text(c.email) })),
        h('td', { class: 'mono small', text: text(c.kraPin) }),
        h('td', { class: 'mono small', text: text(c.nfcTag) }),
        h('td', { class: 'muted small', text: text(c.updatedAt) }),
        actions);
      this.renderActions(actions, c);
      this.tbody.append(row);
    }
  },

  // Delete asks once more in the row itself, so a slip of the finger on a phone deletes nothing.
  renderActions(cell, c, confirming = false) {
    if (confirming) {
      fill(cell,
        h('span', { class: 'small', text: `Delete ${text(c.name)}?` }), ' ',
        h('button', { type: 'button', class: 'btn btn-small btn-danger', dataset: { action: 'confirm-delete' }, onclick: (e) => this.remove(c, e.currentTarget) }, icon('trash'), h('span', { text: 'Delete' })),
        h('button', { type: 'button', class: 'btn btn-small btn-ghost', dataset: { action: 'keep' }, onclick: () => this.renderActions(cell, c) }, h('span', { text: 'Keep' })));
      return;
    }
    fill(cell,
      h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'edit' }, onclick: () => this.edit(c) }, icon('pen'), h('span', { text: 'Edit' })),
      h('button', { type: 'button', class: 'btn btn-ghost btn-small btn-danger-text', dataset: { action: 'delete' }, onclick: () => this.renderActions(cell, c, true) }, icon('trash'), h('span', { text: 'Delete' })));
  },

  edit(c) {
    this.form.reset();
    setFormValues(this.form, { id: '', ...Object.fromEntries(['id', 'name', 'phone', 'email', 'kraPin', 'address', 'nfcTag', 'notes'].map((k) => [k, text(c[k])])) });
    this.formTitle.textContent = `Edit ${text(c.name)}`;
    this.msg.clear();
    this.form.elements.name.focus();
    this.form.scrollIntoView({ behavior: 'smooth', block: 'start' });
  },

  clear() {
    this.form.reset();
    this.form.elements.id.value = '';
    this.formTitle.textContent = 'New customer';
    this.msg.clear();
  },

  async save() {
    const values = formValues(this.form);
    this.msg.clear();
    if (!values.name.trim()) {
      this.msg.show('Enter customer name.');
      this.form.elements.name.focus();
      return;
    }
    await busy(this.saveBtn, async () => {
      try {
        const answer = await post('/api/zarvik/customers', values);
        this.setCustomers(answer.customers);
        this.clear();
        this.msg.show(answer.message || 'Customer saved.', 'ok');
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  async remove(c, button) {
    await busy(button, async () => {
      try {
        const answer = await api('DELETE', `/api/zarvik/customers?id=${encodeURIComponent(text(c.id))}`);
        this.setCustomers(answer.customers);
        if (this.form.elements.id.value === text(c.id)) this.clear();
        toast(`${text(c.name)} deleted`);
      } catch (err) {
        toast(err.message, 'error');
      }
    });
  },


};
