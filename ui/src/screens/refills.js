// Refills: chronic-medicine patients, the ones due (within seven days or marked due) first and
// marked; add or update a record, or note that a refill was just dispensed. Refill reminders: when
// each patient was last reminded, "remind now", the "no reminders" mark, and the latest reminders
// with their status. Reminder texts from the engine and providers are shown as text only.
import { h, icon, field, input, select, messageBox, table, emptyRow, badge, formValues, setFormValues, toast, todayIso, daysUntil } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { reload } from '../core/state.js';

const REMINDER_BADGE = { sent: 'green', failed: 'red', sending: 'amber' };
const CHANNEL_NAMES = { sms: 'SMS', mspace: 'MSpace SMS', modem: 'the GSM modem', whatsapp: 'WhatsApp' };
const hour = (n) => `${String(n).padStart(2, '0')}:00`;

const STATUSES = [['', 'Work it out from the date'], ['Active', 'Active'], ['Due for Refill', 'Due for Refill'], ['Completed', 'Completed'], ['Stopped', 'Stopped']];

export default {
  id: 'refills',
  title: 'Refills',
  navTitle: 'Chronic refills',
  icon: 'calendar-check',

  mount(root) {
    this.msg = messageBox();
    this.saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', 'data-needs': 'canCreate' }, icon('floppy-disk'), h('span', { text: 'Save refill record' }));
    this.formTitle = h('span', { text: 'New refill record' });
    this.form = h('form', { class: 'card', id: 'refill-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.save(); } },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('notes-medical'), ' ', this.formTitle),
        h('button', { type: 'button', class: 'btn btn-ghost btn-small', onclick: () => this.clear() }, icon('eraser'), h('span', { text: 'New' }))),
      h('input', { type: 'hidden', name: 'id', value: '0' }),
      h('div', { class: 'form-grid' },
        field('Patient name', input('patientName', { maxlength: 120 }), { required: true }),
        field('Phone', input('phone', { type: 'tel', inputmode: 'tel', maxlength: 20, placeholder: '07xx xxx xxx' })),
        field('Condition', input('conditionName', { maxlength: 80, placeholder: 'Hypertension', list: 'condition-list' })),
        field('Medicine', input('medicineName', { maxlength: 160, list: 'medicine-list' }), { required: true }),
        field('Dosage', input('dosageNote', { maxlength: 160 }), { wide: true }),
        field('Last dispensed', input('lastDispensed', { type: 'date' }), { hint: 'Empty: today' }),
        field('Next refill', input('nextRefillDate', { type: 'date' }), { hint: 'Empty: 30 days after the last' }),
        field('Status', select('status', STATUSES))),
      this.msg,
      h('div', { class: 'actions' }, this.saveBtn));
    const t = table([{ label: 'Patient' }, { label: 'Medicine' }, { label: 'Last' }, { label: 'Next refill' }, { label: 'Status' }, { label: '' }], { cls: 'refill-table' });
    this.tbody = t.tbody;
    this.summary = h('p', { class: 'muted small' });
    this.reminderStates = new Map();
    this.records = [];
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Chronic refills' }),
        h('p', { class: 'lead', text: 'Patients on long-term medicines. Refills due within seven days come first.' }))),
      h('section', { class: 'card' }, h('h2', { class: 'card-title' }, icon('calendar-check'), ' Refill list'), this.summary, t.wrap),
      this.reminderCard(),
      this.form);
  },

  /** The latest reminders with their status, the automatic sending state and a manual run. */
  reminderCard() {
    const { wrap, tbody } = table([
      { label: 'Time' }, { label: 'Patient' }, { label: 'Due' }, { label: 'Status' }, { label: 'Detail' },
    ], { cls: 'reminder-log', caption: 'Recent refill reminders' });
    this.reminderBody = tbody;
    this.reminderState = h('p', { class: 'muted small', id: 'reminder-state' });
    this.reminderMsg = messageBox();
    this.runBtn = h('button', { type: 'button', class: 'btn', id: 'reminders-run', 'data-needs': 'canCreate', onclick: () => this.runReminders() },
      icon('paper-plane'), h('span', { text: 'Send due reminders now' }));
    return h('section', { class: 'card', id: 'refill-reminders' },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('bell'), ' Refill reminders'), this.runBtn),
      this.reminderState, this.reminderMsg, wrap);
  },

  async show() {
    await this.loadReminders();
  },

  async loadReminders() {
    try {
      const info = await get('/api/zarvik/refill-reminders');
      this.reminderInfo = info;
      this.reminderStates = new Map((info.refills || []).map((r) => [r.refillId, r]));
      this.renderReminders();
      this.renderRows();
    } catch (err) {
      if (!err.unreachable) this.reminderMsg.show(err.message);
    }
  },

  renderReminders() {
    const info = this.reminderInfo || {};
    this.reminderState.textContent = info.enabled
      ? `Automatic reminders are on: ${CHANNEL_NAMES[info.channel] || info.channel}, ${info.daysBefore} day${info.daysBefore === 1 ? '' : 's'} before the due date, between ${hour(info.windowStart)} and ${hour(info.windowEnd)}.`
      : 'Automatic reminders are off. Switch them on under Messages, Refill reminders. "Remind now" works either way.';
    const rows = Array.isArray(info.reminders) ? info.reminders : [];
    this.reminderBody.replaceChildren();
    if (!rows.length) {
      emptyRow(this.reminderBody, 5, 'No refill reminders sent yet.');
      return;
    }
    for (const r of rows) {
      this.reminderBody.append(h('tr', { dataset: { reminder: String(r.refillId) } },
        h('td', { class: 'mono small', text: r.sentAt || r.updatedAt || '' }),
        h('td', {}, h('strong', { text: r.patientName || `Refill #${r.refillId}` }), h('div', { class: 'muted small', text: r.medicineName || '' })),
        h('td', { class: 'mono small', text: r.dueDate || '' }),
        h('td', {}, badge(String(r.status || ''), REMINDER_BADGE[r.status] || 'muted')),
        h('td', { class: 'break small', text: r.detail || '' })));
    }
  },

  async runReminders() {
    this.reminderMsg.clear();
    await busy(this.runBtn, async () => {
      try {
        const answer = await post('/api/zarvik/refill-reminders/run', {});
        this.reminderMsg.show(answer.message || 'Done.', answer.failed ? 'error' : 'ok');
      } catch (err) {
        this.reminderMsg.show(err.message);
      }
      await this.loadReminders();
    });
  },

  async remindNow(r, button) {
    await busy(button, async () => {
      try {
        const answer = await post('/api/zarvik/refill-reminders/send', { refillId: r.id });
        toast(answer.message || `Reminder sent to ${r.patientName}`);
      } catch (err) {
        toast(err.message, 'error');
      }
      await this.loadReminders();
    });
  },

  async toggleReminders(r, optedOut, button) {
    await busy(button, async () => {
      try {
        await post('/api/zarvik/refill-reminders/opt-out', { refillId: r.id, optOut: !optedOut });
        toast(optedOut ? `${r.patientName}: reminders on` : `${r.patientName}: no reminders`);
      } catch (err) {
        toast(err.message, 'error');
      }
      await this.loadReminders();
    });
  },

  update(s) {
    this.records = s.patientRefills;
    this.renderRows();
  },

  renderRows() {
    // Due records first, each group in the engine's order (next refill date, earliest first).
    const records = this.records || [];
    const rows = [...records.filter((r) => r.isDue), ...records.filter((r) => !r.isDue)];
    const due = rows.filter((r) => r.isDue).length;
    this.summary.textContent = `${due} due now or within 7 days, ${rows.length} on record.`;
    this.tbody.replaceChildren();
    if (!rows.length) emptyRow(this.tbody, 6, 'No chronic refill patients on record yet. Add one below.');
    for (const r of rows) {
      const d = daysUntil(r.nextRefillDate);
      const when = d === null ? '' : d < 0 ? `${-d} days overdue` : d === 0 ? 'today' : `in ${d} days`;
      const reminder = this.reminderStates.get(r.id) || {};
      const optedOut = Boolean(reminder.optedOut);
      const reminded = reminder.lastRemindedAt ? `Last reminded ${reminder.lastRemindedAt}` : 'Not reminded yet';
      this.tbody.append(h('tr', { class: r.isDue ? 'row-due' : '', dataset: { refill: String(r.id), due: String(Boolean(r.isDue)) } },
        h('td', {}, r.isDue ? badge('Due', 'amber', 'bell') : null, ' ', h('strong', { text: r.patientName }),
          h('div', { class: 'muted small', text: [r.phone ? `+${r.phone}` : '', r.conditionName].filter(Boolean).join(' · ') }),
          h('div', { class: 'small reminded', dataset: { reminded: '' } }, optedOut ? badge('No reminders', 'muted', 'bell-slash') : null,
            optedOut ? ' ' : null, h('span', { class: 'muted', text: reminded }),
            reminder.lastStatus === 'failed' ? h('span', { class: 'warn-text', text: ' · last attempt failed' }) : null)),
        h('td', {}, r.medicineName, r.dosageNote ? h('div', { class: 'muted small', text: r.dosageNote }) : null),
        h('td', { class: 'mono small', text: r.lastDispensed || '—' }),
        h('td', {}, h('span', { class: 'mono', text: r.nextRefillDate || '—' }), h('div', { class: `small ${r.isDue ? 'warn-text' : 'muted'}`, text: when })),
        h('td', { text: r.status }),
        h('td', { class: 'row-actions' },
          h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'refilled' }, onclick: (e) => this.refilled(r, e.currentTarget) }, icon('check'), h('span', { text: 'Refilled today' })),
          h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'remind' }, disabled: optedOut || !r.phone, title: optedOut ? 'Marked "no reminders"' : !r.phone ? 'No phone number' : '', onclick: (e) => this.remindNow(r, e.currentTarget) }, icon('paper-plane'), h('span', { text: 'Remind now' })),
          h('button', { type: 'button', class: 'btn btn-ghost btn-small', dataset: { action: 'opt-out' }, 'aria-pressed': String(optedOut), onclick: (e) => this.toggleReminders(r, optedOut, e.currentTarget) }, icon(optedOut ? 'bell' : 'bell-slash'), h('span', { text: optedOut ? 'Allow reminders' : 'No reminders' })),
          h('button', { type: 'button', class: 'btn btn-ghost btn-small', onclick: () => this.edit(r) }, icon('pen'), h('span', { text: 'Edit' })))));
    }
  },

  edit(r) {
    this.form.reset();
    setFormValues(this.form, { ...r, status: STATUSES.some(([v]) => v === r.status) ? r.status : '' });
    this.formTitle.textContent = `Edit refill of ${r.patientName}`;
    this.msg.clear();
    this.form.scrollIntoView({ behavior: 'smooth', block: 'start' });
  },

  clear() {
    this.form.reset();
    this.form.elements.id.value = '0';
    this.formTitle.textContent = 'New refill record';
    this.msg.clear();
  },

  send(body, button) {
    return busy(button, async () => {
      await post('/api/refill', body);
      await reload();
    });
  },

  async save() {
    const v = formValues(this.form);
    const body = { ...v, id: Number(v.id) || 0 };
    try {
      await this.send(body, this.saveBtn);
      this.clear();
      this.msg.show(`Saved the refill record of ${v.patientName.trim()}.`, 'ok');
    } catch (err) {
      this.msg.show(err.message);
    }
  },

  // Dispensed today: the next date becomes 30 days on and the status follows the date.
  async refilled(r, button) {
    const body = {
      id: r.id, patientName: r.patientName, phone: r.phone, conditionName: r.conditionName, medicineName: r.medicineName,
      dosageNote: r.dosageNote, lastDispensed: todayIso(), nextRefillDate: '', status: '',
    };
    try {
      await this.send(body, button);
      toast(`${r.patientName}: refill recorded, next one in 30 days`);
    } catch (err) {
      toast(err.message, 'error');
    }
  },
};
