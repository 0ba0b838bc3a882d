// Backups: the last runs and the next one, run now, the schedule and folders, the backup password
// (set here, never shown), the copies on this device, in the second folder and in the Remote Cloud,
// and restores with a clear warning, their progress and their result.
import { h, icon, fill, field, input, select, messageBox, badge, table, emptyRow, toast } from '../core/dom.js';
import { get, post, busy } from '../core/api.js';
import { reload } from '../core/state.js';
import { loadSuiteInfo } from '../core/suite.js';

const STATUS_BADGE = { ok: ['Saved', 'green', 'circle-check'], warning: ['Saved with a warning', 'amber', 'triangle-exclamation'],
  error: ['Failed', 'red', 'circle-exclamation'], never: ['No backup yet', 'muted', 'clock'] };
const INTERVALS = [['hourly', 'Every hour'], ['6hours', 'Every 6 hours'], ['daily', 'Every day'], ['weekly', 'Every week']];

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function checkbox(name, label, hint) {
  const control = h('input', { type: 'checkbox', name });
  return { control, el: h('label', { class: 'check' }, control, h('span', {}, label, hint ? h('small', { class: 'block', text: hint }) : null)) };
}

/** A whole file read as Base64 (without the data: prefix). */
function fileBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('The chosen file could not be read.'));
    reader.readAsDataURL(file);
  });
}

/** Saves Base64 bytes as a download named `name`. */
function saveDownload(name, base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export default {
  id: 'backups',
  title: 'Backups',
  icon: 'shield-halved',

  mount(root) {
    this.msg = messageBox();
    root.append(
      h('div', { class: 'screen-head' }, h('div', {}, h('h1', { text: 'Backups' }),
        h('p', { class: 'lead', text: 'Password-sealed copies of every record: sales, stock, the register and the suite settings.' }))),
      this.msg,
      h('div', { class: 'backups-grid' }, this.mountRun(), this.mountSettings()),
      this.mountCopies(),
      this.mountUpload(),
      this.mountCloud(),
      this.mountRestoreDialog());
  },

  // ---- last runs and run now ---------------------------------------------------------------------

  mountRun() {
    this.lastStatus = h('div', { class: 'backup-status', id: 'backup-last' });
    this.runMsg = messageBox();
    this.runCloud = checkbox('uploadToCloud', 'Also keep this copy in the Remote Cloud');
    this.runDownload = checkbox('downloadBase64', 'Download the file to this computer as well');
    this.runProgress = h('p', { class: 'backup-progress muted', 'aria-live': 'polite', hidden: true },
      h('span', { class: 'spinner' }), h('span', { text: 'Copying the records, sealing and writing the backup…' }));
    this.runBtn = h('button', { type: 'button', class: 'btn btn-primary btn-large', id: 'backup-run', 'data-needs': 'canManageSettings', onclick: () => this.runNow() },
      icon('shield-halved'), h('span', { text: 'Back up now' }));
    return h('section', { class: 'card', id: 'backup-run-card' },
      h('h2', { class: 'card-title' }, icon('clock-rotate-left'), ' Last backup'),
      this.lastStatus, this.runCloud.el, this.runDownload.el, this.runProgress, this.runMsg,
      h('div', { class: 'actions' }, this.runBtn));
  },

  async runNow() {
    this.runMsg.clear();
    this.runProgress.hidden = false;
    await busy(this.runBtn, async () => {
      try {
        const answer = await post('/api/zarvik/backup/run-now', {
          uploadToCloud: this.runCloud.control.checked, downloadBase64: this.runDownload.control.checked,
        });
        this.runMsg.show(answer.message, answer.status === 'ok' ? 'ok' : 'warn');
        if (answer.dataBase64) saveDownload(answer.fileName, answer.dataBase64);
      } catch (err) {
        this.runMsg.show(err.message);
      } finally {
        this.runProgress.hidden = true;
        await this.load();
        loadSuiteInfo().catch(() => {});
      }
    });
  },

  // ---- schedule, folders, password ---------------------------------------------------------------

  mountSettings() {
    this.form = h('form', { class: 'card', id: 'backup-settings', novalidate: true, onsubmit: (e) => { e.preventDefault(); this.saveSettings(); } });
    this.enabled = checkbox('enabled', 'Back up automatically', 'Runs in the background while ApotraxPOS is open.');
    this.interval = select('interval', INTERVALS);
    this.keep = input('keepCount', { type: 'number', min: 3, max: 365, inputmode: 'numeric' });
    this.local = input('localFolder', { class: 'mono' });
    this.network = input('networkFolder', { class: 'mono', placeholder: 'Optional: Google Drive, OneDrive, Dropbox, a USB disk or a shared folder' });
    this.drives = h('div', { class: 'drive-list', id: 'backup-drives' });
    this.password = h('input', { type: 'password', name: 'passphrase', autocomplete: 'new-password', spellcheck: 'false' });
    this.passwordStatus = h('span', { class: 'secret-status', 'aria-live': 'polite' });
    this.cloudEnabled = checkbox('remoteCloudEnabled', 'Keep every backup in the Remote Cloud too');
    this.cloudEmail = input('cloudEmail', { type: 'email', autocomplete: 'email', placeholder: 'Account e-mail (optional)' });
    this.notify = checkbox('notificationsEnabled', 'Show desktop notifications about backups');
    this.settingsMsg = messageBox();
    const pick = (target) => h('button', { type: 'button', class: 'btn btn-small', onclick: (e) => this.pickFolder(e.currentTarget, target) },
      icon('folder-open'), h('span', { text: 'Choose…' }));
    fill(this.form,
      h('h2', { class: 'card-title' }, icon('calendar-check'), ' Schedule, folders and password'),
      this.enabled.el,
      h('div', { class: 'form-grid' }, field('How often', this.interval), field('Copies kept in each folder', this.keep)),
      h('div', { class: 'folder-row' }, field('Backup folder on this computer', this.local), pick(this.local)),
      h('div', { class: 'folder-row' }, field('Second folder', this.network), pick(this.network)),
      this.drives,
      h('div', { class: 'secret-field', dataset: { secret: 'passphrase' } },
        field('Backup password', this.password, { hint: 'At least 4 characters. It seals every copy; without it no copy can be restored. It is never shown again.' }),
        h('div', { class: 'secret-row' }, this.passwordStatus)),
      this.cloudEnabled.el,
      field('Remote Cloud e-mail', this.cloudEmail),
      this.notify.el,
      this.settingsMsg,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'btn btn-primary', id: 'backup-save', 'data-needs': 'canManageSettings' }, icon('floppy-disk'), h('span', { text: 'Save' }))));
    return this.form;
  },

  async pickFolder(button, target) {
    await busy(button, async () => {
      try {
        const answer = await post('/api/zarvik/backup/pick-folder', { initialPath: target.value });
        if (answer.ok && answer.path) target.value = answer.path;
      } catch (err) {
        if (err.body && err.body.cancelled) return;
        this.settingsMsg.show(err.message);
      }
    });
  },

  async saveSettings() {
    this.settingsMsg.clear();
    const body = {
      enabled: this.enabled.control.checked, interval: this.interval.value, keepCount: Number(this.keep.value),
      localFolder: this.local.value, networkFolder: this.network.value,
      remoteCloudEnabled: this.cloudEnabled.control.checked, cloudEmail: this.cloudEmail.value,
      notificationsEnabled: this.notify.control.checked,
    };
    const typed = this.password.value.trim();
    if (typed) body.passphrase = typed;
    await busy(this.form.querySelector('#backup-save'), async () => {
      try {
        const answer = await post('/api/zarvik/backup/config', body);
        this.password.value = '';
        this.render(answer);
        this.settingsMsg.show('Backup settings saved.', 'ok');
      } catch (err) {
        this.settingsMsg.show(err.message);
      }
    });
  },

  // ---- copies on this device and in the second folder --------------------------------------------

  mountCopies() {
    const { wrap, tbody } = table([{ label: 'Backup' }, { label: 'Where' }, { label: 'Saved' }, { label: 'Size', cls: 'num' }, { label: '' }],
      { cls: 'backup-table', caption: 'Backup copies' });
    this.copies = tbody;
    this.copiesMsg = messageBox();
    return h('section', { class: 'card', id: 'backup-copies' }, h('h2', { class: 'card-title' }, icon('box-archive'), ' Saved copies'), this.copiesMsg, wrap);
  },

  renderCopies(list) {
    fill(this.copies);
    if (!list.length) return emptyRow(this.copies, 5, 'No backup copies in the backup folders yet.');
    for (const copy of list) {
      const download = h('button', { type: 'button', class: 'btn btn-small btn-ghost', dataset: { action: 'download', needs: 'canExport' }, 'aria-label': `Download ${copy.fileName}` }, icon('download'));
      download.addEventListener('click', () => this.download(download, copy));
      const restore = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'restore', needs: 'canManageSettings' } }, icon('rotate-left'), h('span', { text: 'Restore' }));
      restore.addEventListener('click', () => this.askRestore({ filePath: copy.fullPath }, `${copy.fileName} (${copy.modifiedAt})`));
      this.copies.append(h('tr', { dataset: { file: copy.fileName } },
        h('td', { class: 'mono break', text: copy.fileName }),
        h('td', { text: copy.location }),
        h('td', { text: copy.modifiedAt }),
        h('td', { class: 'num', text: sizeText(copy.sizeBytes) }),
        h('td', { class: 'row-actions' }, download, restore)));
    }
  },

  async download(button, copy) {
    await busy(button, async () => {
      try {
        const source = copy.location === 'On This Device' ? 'local' : 'network';
        const answer = await get(`/api/zarvik/backup/download?source=${source}&file=${encodeURIComponent(copy.fileName)}`);
        saveDownload(answer.fileName, answer.dataBase64);
      } catch (err) {
        this.copiesMsg.show(err.message);
      }
    });
  },

  // ---- a file from this computer -------------------------------------------------------------------

  mountUpload() {
    this.uploadFile = h('input', { type: 'file', id: 'backup-file', accept: '.zvkbkp' });
    this.uploadMsg = messageBox();
    const btn = h('button', { type: 'button', class: 'btn', id: 'backup-upload', 'data-needs': 'canManageSettings' }, icon('file-arrow-up'), h('span', { text: 'Restore this file…' }));
    btn.addEventListener('click', async () => {
      this.uploadMsg.clear();
      const file = this.uploadFile.files[0];
      if (!file) return this.uploadMsg.show('Choose a backup file (.zvkbkp) first.');
      try {
        const dataBase64 = await fileBase64(file);
        this.askRestore({ dataBase64 }, file.name);
      } catch (err) {
        this.uploadMsg.show(err.message);
      }
    });
    return h('section', { class: 'card', id: 'backup-upload-card' },
      h('h2', { class: 'card-title' }, icon('file-import'), ' Restore a file from this computer'),
      field('Backup file', this.uploadFile), this.uploadMsg, h('div', { class: 'actions' }, btn));
  },

  // ---- Remote Cloud --------------------------------------------------------------------------------

  mountCloud() {
    this.cloudList = h('ul', { class: 'cloud-list', id: 'cloud-list' });
    this.cloudMsg = messageBox();
    const btn = h('button', { type: 'button', class: 'btn', id: 'cloud-refresh' }, icon('cloud-arrow-down'), h('span', { text: 'Show cloud copies' }));
    btn.addEventListener('click', () => this.loadCloud(btn));
    return h('section', { class: 'card', id: 'backup-cloud' },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('cloud'), ' Remote Cloud copies'), btn),
      h('p', { class: 'muted small', text: 'The cloud keeps only sealed files; your backup password never leaves this computer.' }),
      this.cloudMsg, this.cloudList);
  },

  async loadCloud(button) {
    this.cloudMsg.clear();
    await busy(button, async () => {
      try {
        const answer = await post('/api/zarvik/backup/cloud/status', {});
        const list = Array.isArray(answer.backups) ? answer.backups : [];
        fill(this.cloudList, list.length ? list.map((b) => this.cloudItem(b)) : h('li', { class: 'muted', text: 'No copies in the Remote Cloud yet.' }));
      } catch (err) {
        this.cloudMsg.show(err.message);
      }
    });
  },

  cloudItem(entry) {
    const id = String(entry.id ?? entry.backup_id ?? '');
    const name = entry.filename || entry.fileName || id;
    const when = entry.created_at || entry.createdAt || '';
    const restore = h('button', { type: 'button', class: 'btn btn-small', dataset: { action: 'restore', needs: 'canManageSettings' } }, icon('rotate-left'), h('span', { text: 'Restore' }));
    restore.addEventListener('click', () => this.askRestore({ backupId: id }, `${name} from the Remote Cloud`, '/api/zarvik/backup/cloud/restore'));
    const del = h('button', { type: 'button', class: 'btn btn-small btn-ghost btn-danger-text', dataset: { action: 'delete' } }, icon('trash'), h('span', { text: 'Delete' }));
    // Deleting a cloud copy needs the backup password typed now.
    const delPassword = h('input', { type: 'password', name: 'deletePassphrase', autocomplete: 'off', spellcheck: 'false', placeholder: 'Backup password', 'aria-label': 'Backup password to delete this copy' });
    delPassword.hidden = true;
    del.addEventListener('click', async () => {
      if (del.classList.contains('is-armed')) {
        const typed = delPassword.value;
        if (typed.trim().length < 4) {
          this.cloudMsg.show('Enter your Backup Password (at least 4 characters) to delete this cloud backup.');
          delPassword.focus();
          return;
        }
        await busy(del, async () => {
          try {
            await post('/api/zarvik/backup/cloud/delete', { backupId: id, passphrase: typed });
            li.remove();
            toast('Cloud copy deleted.');
          } catch (err) {
            this.cloudMsg.show(err.message);
          }
        });
      } else {
        del.classList.add('is-armed');
        delPassword.hidden = false;
        delPassword.focus();
        fill(del, icon('trash'), h('span', { text: 'Delete with this password' }));
      }
    });
    const li = h('li', { class: 'cloud-item', dataset: { id } },
      h('div', {}, h('strong', { class: 'mono break', text: name }), h('span', { class: 'muted small block', text: [when, entry.device_name].filter(Boolean).join(' · ') })),
      h('div', { class: 'row-actions' }, restore, delPassword, del));
    return li;
  },

  // ---- the restore warning, its progress and its result -------------------------------------------

  mountRestoreDialog() {
    this.restoreWhat = h('strong', { class: 'mono break' });
    this.restorePassword = h('input', { type: 'password', name: 'restorePassphrase', autocomplete: 'off', required: true, placeholder: 'The password that sealed this copy' });
    // Staff accounts and access settings stay as they are unless the owner asks, with the owner PIN.
    this.restoreStaff = checkbox('restoreStaffAccess', 'Also restore staff accounts and access settings from this copy',
      'Only the owner can do this. Staff access is otherwise kept exactly as it is now.');
    this.ownerPin = h('input', { type: 'password', name: 'ownerPin', autocomplete: 'off', inputmode: 'numeric' });
    this.ownerPinField = field('Owner PIN', this.ownerPin);
    this.ownerPinField.hidden = true;
    this.restoreStaff.control.addEventListener('change', () => {
      this.ownerPinField.hidden = !this.restoreStaff.control.checked;
      if (!this.restoreStaff.control.checked) this.ownerPin.value = '';
    });
    this.restoreMsg = messageBox();
    this.restoreProgress = h('p', { class: 'backup-progress muted', 'aria-live': 'polite', hidden: true },
      h('span', { class: 'spinner' }), h('span', { text: 'Checking the copy and restoring your records… keep this window open.' }));
    this.restoreBtn = h('button', { type: 'button', class: 'btn btn-primary btn-danger', id: 'restore-confirm', onclick: () => this.restore() },
      icon('rotate-left'), h('span', { text: 'Replace my records with this copy' }));
    this.restoreClose = h('button', { type: 'button', class: 'btn', onclick: () => this.dialog.close() }, h('span', { text: 'Cancel' }));
    this.dialog = h('dialog', { class: 'restore-dialog', id: 'restore-dialog', 'aria-labelledby': 'restore-title' },
      h('h2', { class: 'card-title', id: 'restore-title' }, icon('triangle-exclamation'), ' Restore a backup'),
      h('p', {}, 'Restoring ', this.restoreWhat, ' replaces every record on this computer (sales, stock, the controlled-drugs register and the suite settings) with the copy. Sales made since that copy was taken will be gone.'),
      h('p', { class: 'muted small', text: 'A safety copy of the records as they are now is kept beside the database (….pre_restore.bak) before anything changes; if any step fails, your records are put back from it.' }),
      field('Backup password', this.restorePassword),
      this.restoreStaff.el, this.ownerPinField,
      this.restoreProgress, this.restoreMsg,
      h('div', { class: 'actions' }, this.restoreClose, this.restoreBtn));
    return this.dialog;
  },

  askRestore(request, label, path = '/api/zarvik/backup/restore') {
    this.pending = { request, path };
    this.restoreWhat.textContent = label;
    this.restorePassword.value = '';
    this.restoreStaff.control.checked = false;
    this.ownerPin.value = '';
    this.ownerPinField.hidden = true;
    this.restoreMsg.clear();
    this.restoreBtn.hidden = false;
    fill(this.restoreClose, h('span', { text: 'Cancel' }));
    this.dialog.showModal();
  },

  async restore() {
    const { request, path } = this.pending;
    const typed = this.restorePassword.value.trim();
    this.restoreMsg.clear();
    if (typed.length < 4) {
      this.restoreMsg.show('Enter the backup password that sealed this copy (at least 4 characters).');
      return;
    }
    const body = { ...request, passphrase: typed };
    if (this.restoreStaff.control.checked) {
      const pin = this.ownerPin.value.trim();
      if (!pin) {
        this.restoreMsg.show('Enter the owner PIN to restore staff accounts and access settings too.');
        return;
      }
      body.restoreStaffAccess = true;
      body.ownerPin = pin;
    }
    this.restoreProgress.hidden = false;
    this.restoreClose.disabled = true;
    await busy(this.restoreBtn, async () => {
      try {
        const answer = await post(path, body);
        const kept = answer.staffAccessKept ? ' Staff accounts and access settings were kept as they were.' : '';
        this.restoreMsg.show(`${answer.message} ${answer.restoredFiles} record file(s) restored.${kept}`, 'ok');
        this.ownerPin.value = '';
        this.restoreBtn.hidden = true;
        fill(this.restoreClose, h('span', { text: 'Done' }));
        await reload().catch(() => {});
        loadSuiteInfo().catch(() => {});
        await this.load();
      } catch (err) {
        this.restoreMsg.show(err.message);
      } finally {
        this.restoreProgress.hidden = true;
        this.restoreClose.disabled = false;
      }
    });
  },

  // ---- loading and drawing -------------------------------------------------------------------------

  update() {
    // The pharmacy snapshot carries nothing of the backups; they are loaded on their own.
  },

  show() {
    this.load();
  },

  async load() {
    try {
      this.render(await get('/api/zarvik/backup/status'));
    } catch (err) {
      if (!err.unreachable) this.msg.show(err.message);
    }
  },

  render(status) {
    const c = status.config;
    const [text, kind, iconName] = STATUS_BADGE[c.lastBackupStatus] || STATUS_BADGE.never;
    fill(this.lastStatus,
      h('div', { class: 'backup-status-head' }, badge(text, kind, iconName), c.lastBackupAt ? h('span', { class: 'muted', text: c.lastBackupAt }) : null),
      c.lastBackupMessage ? h('p', { class: 'backup-message', text: c.lastBackupMessage }) : null,
      h('p', { class: 'muted small', text: c.enabled && c.nextBackupAt ? `Next automatic backup: ${c.nextBackupAt}` : 'Automatic backups are off.' }),
      c.lastCloudBackupAt ? h('p', { class: 'muted small', text: `Last Remote Cloud copy: ${c.lastCloudBackupAt}` }) : null);
    this.enabled.control.checked = Boolean(c.enabled);
    this.interval.value = c.interval;
    this.keep.value = c.keepCount;
    this.local.value = c.localFolder;
    this.network.value = c.networkFolder;
    this.cloudEnabled.control.checked = Boolean(c.remoteCloudEnabled);
    this.cloudEmail.value = c.cloudEmail;
    this.notify.control.checked = Boolean(c.notificationsEnabled);
    this.runCloud.control.checked = Boolean(c.remoteCloudEnabled);
    fill(this.passwordStatus, c.passphraseConfigured ? badge(`Saved ${c.passphraseMask}`, 'green', 'lock') : badge('Not set', 'amber', 'lock-open'));
    this.password.placeholder = c.passphraseConfigured ? 'Type a new password to replace it' : 'Not set';
    fill(this.drives, status.detectedDrives.length
      ? [h('span', { class: 'muted small', text: 'Found on this computer:' }),
        ...status.detectedDrives.map((d) => h('button', { type: 'button', class: 'btn btn-small', dataset: { drive: d.name },
          onclick: () => { this.network.value = d.path; } }, icon('hard-drive'), h('span', { text: `Use ${d.name}` })))]
      : null);
    this.renderCopies(status.backups);
  },
};
