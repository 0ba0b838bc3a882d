// System › Updates: the running and the latest version, release notes, a check on request, and the
// restart that applies a downloaded update. The engine checks and downloads in the background;
// this tab follows it by asking for the suite information again while it works.
import { h, icon, fill, messageBox, badge } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadSuiteInfo } from '../core/suite.js';

const POLL_MS = 1000;
// A check starts about a second after it is asked for; when no progress shows within this time the
// engine was already busy with a pass and the check is over.
const START_WAIT_MS = 6000;
// A download may take two minutes; the page stops following after this long.
const FOLLOW_LIMIT_MS = 180000;
const RECONNECT_POLL_MS = 1000;

const STATUS = {
  up_to_date: { text: 'Up to date', kind: 'green', icon: 'circle-check' },
  checking: { text: 'Checking for updates\u2026', kind: 'blue', icon: 'rotate' },
  downloading: { text: 'Downloading the update\u2026', kind: 'blue', icon: 'download' },
  ready_to_restart: { text: 'Ready to install', kind: 'violet', icon: 'circle-up' },
  offline: { text: 'Last check failed', kind: 'amber', icon: 'plug-circle-xmark' },
  cannot_apply: { text: 'Cannot be installed here', kind: 'red', icon: 'triangle-exclamation' },
};
const WORKING = new Set(['checking', 'downloading']);

function describe(update) {
  switch (update.status) {
    case 'offline':
      // The engine says why; an older engine without the reason still never reads as "up to date".
      return update.reason || 'The last check for updates did not succeed. It is tried again about once a minute.';
    case 'ready_to_restart':
      return `Version ${update.latestVersion} is downloaded and verified. Restart to install it; the previous version is kept and comes back by itself if the new one does not start.`;
    case 'checking':
      return 'Asking the update service for the latest version\u2026';
    case 'downloading':
      return `Downloading version ${update.latestVersion} and checking its fingerprint\u2026`;
    default:
      return '';
  }
}

export const updatesTab = {
  id: 'updates',
  label: 'Updates',
  icon: 'circle-up',

  mount(panel) {
    this.facts = h('dl', { class: 'kv' });
    this.note = h('p', { class: 'update-note', 'aria-live': 'polite' });
    this.reason = h('div', { class: 'msg msg-error', role: 'alert', hidden: true });
    this.notesBox = h('section', { class: 'release-notes', hidden: true }, h('h3', { class: 'sub-title', text: 'Release notes' }), (this.notes = h('p', { class: 'notes-text' })));
    this.msg = messageBox();
    this.checkBtn = h('button', { type: 'button', class: 'btn', onclick: () => this.check() }, icon('rotate'), h('span', { text: 'Check for updates' }));
    this.restartBtn = h('button', { type: 'button', class: 'btn btn-primary', hidden: true, onclick: () => this.ask() }, icon('power-off'), h('span', { text: 'Restart and apply' }));
    this.confirmBtn = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.restart() }, icon('power-off'), h('span', { text: 'Restart now' }));
    this.confirmText = h('p');
    this.confirm = h('div', { class: 'confirm-box', role: 'alertdialog', 'aria-label': 'Restart to install the update', hidden: true },
      this.confirmText,
      h('div', { class: 'actions' }, h('button', { type: 'button', class: 'btn', onclick: () => this.cancel() }, 'Cancel'), this.confirmBtn));
    panel.append(h('section', { class: 'card', id: 'update-panel' },
      h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, icon('circle-up'), ' Updates'), h('div', { class: 'actions' }, this.checkBtn, this.restartBtn)),
      this.facts, this.note, this.reason, this.notesBox, this.confirm, this.msg));
  },

  render(info) {
    const update = info.update || {};
    // A status this page does not know is shown as it is, never as "Up to date".
    const view = STATUS[update.status] || { text: String(update.status || 'Not checked yet'), kind: 'amber', icon: 'circle-question' };
    this.update = update;
    fill(this.facts,
      h('div', {}, h('dt', { text: 'This version' }), h('dd', { 'data-current-version': '', text: update.currentVersion || info.version || '' })),
      h('div', {}, h('dt', { text: 'Latest version' }), h('dd', { 'data-latest-version': '', text: update.latestVersion || 'Not known yet' })),
      h('div', {}, h('dt', { text: 'Status' }), h('dd', { 'data-update-status': update.status || '' }, badge(view.text, view.kind, view.icon))));
    this.note.textContent = describe(update);
    this.note.hidden = !this.note.textContent;
    this.reason.hidden = update.status !== 'cannot_apply';
    fill(this.reason, icon('circle-exclamation'), h('span', { text: update.reason || 'This installation cannot replace its own program file.' }));
    const notes = String(update.releaseNotes || '').trim();
    this.notesBox.hidden = !notes;
    this.notes.textContent = notes;
    const ready = update.readyToRestart === true;
    this.restartBtn.hidden = !ready || this.restarting === true || !this.confirm.hidden;
    if (!ready) this.confirm.hidden = true;
    this.checkBtn.disabled = WORKING.has(update.status) || this.restarting === true;
    // Opened while the engine is at work: follow it.
    if (WORKING.has(update.status) && !this.following) this.follow({ seenWork: true });
  },

  async check() {
    this.msg.clear();
    await busy(this.checkBtn, async () => {
      try {
        const answer = await post('/api/zarvik/check-update');
        this.msg.show(answer.message, 'ok');
      } catch (err) {
        this.msg.show(err.message);
        return;
      }
      await this.follow({ seenWork: false });
      // The status line now tells the outcome; the "checking" note has served.
      this.msg.clear();
    });
  },

  // Asks for the suite information every second until the engine's check has come and gone.
  async follow({ seenWork }) {
    if (this.following) return;
    this.following = true;
    const started = Date.now();
    try {
      while (Date.now() - started < FOLLOW_LIMIT_MS) {
        await new Promise((r) => setTimeout(r, POLL_MS));
        const info = await loadSuiteInfo();
        const working = WORKING.has(info.update?.status);
        if (working) seenWork = true;
        else if (seenWork || Date.now() - started > START_WAIT_MS) break;
      }
    } catch {
      // The engine went away; the reachability line says so.
    } finally {
      this.following = false;
    }
  },

  ask() {
    this.msg.clear();
    this.confirmText.textContent = `ApotraxPOS will close, install version ${this.update.latestVersion} and start again on this computer. Sales in progress on other screens or devices should be finished first. This page reconnects by itself.`;
    this.confirm.hidden = false;
    this.restartBtn.hidden = true;
    this.confirmBtn.focus();
  },

  cancel() {
    this.confirm.hidden = true;
    this.restartBtn.hidden = this.update?.readyToRestart !== true;
  },

  async restart() {
    await busy(this.confirmBtn, async () => {
      try {
        await post('/api/zarvik/restart-update');
      } catch (err) {
        this.msg.show(err.message);
        return;
      }
      this.restarting = true;
      this.confirm.hidden = true;
      this.checkBtn.disabled = true;
      this.msg.show('Restarting to install the update. This page reloads when the engine answers again.', 'ok');
      this.waitForReturn();
    });
  },

  // The engine stops and the new version starts on the same address. The page reloads once another
  // engine answers: after a failed request, or as soon as the answer no longer offers the restart
  // (a pending update lives only in the engine that downloaded it), since the swap may be over
  // between two requests.
  async waitForReturn() {
    let wentAway = false;
    for (;;) {
      await new Promise((r) => setTimeout(r, RECONNECT_POLL_MS));
      try {
        const res = await fetch('/api/zarvik/info', { cache: 'no-store' });
        const info = res.ok ? await res.json() : null;
        if (info && (wentAway || info.update?.readyToRestart !== true)) break;
      } catch {
        wentAway = true;
      }
    }
    location.reload();
  },
};
