// Devices: the printers and GSM modems this computer can reach, found by a scan; the default
// receipt printer and the modem used for SMS, saved in the integration settings; a test page and
// the cash drawer on demand. Every sentence from the engine is shown as text, never as markup.
import { h, icon, fill, messageBox, table, emptyRow, badge, toast } from '../core/dom.js';
import { post, busy } from '../core/api.js';
import { loadSuiteInfo, suiteInfo, onSuiteInfo, refreshSuiteInfoInto } from '../core/suite.js';

const statusBadge = (status) => badge(status || 'Unknown', status === 'Ready' ? 'green' : 'red');

/** Saves some integration settings and reloads the suite information. */
async function saveSettings(values) {
  await post('/api/zarvik/integrations', values);
  return loadSuiteInfo();
}

function printerCard(screen) {
  const { wrap, tbody } = table([{ label: 'Printer' }, { label: 'State' }, { label: '' }], { caption: 'Printers' });
  tbody.id = 'device-printers';
  const current = h('strong', { 'data-default-printer': '' });
  const msg = messageBox();
  const testBtn = h('button', { type: 'button', class: 'btn', id: 'device-test-print' }, icon('print'), h('span', { text: 'Print test page' }));
  const drawerBtn = h('button', { type: 'button', class: 'btn', id: 'device-open-drawer' }, icon('cash-register'), h('span', { text: 'Open cash drawer' }));
  const run = (button, path) => busy(button, async () => {
    msg.clear();
    try {
      const answer = await post(path, {});
      msg.show(answer.message || 'Sent.', 'ok');
    } catch (err) {
      msg.show(err.message);
    }
  });
  testBtn.addEventListener('click', () => run(testBtn, '/api/zarvik/hardware/print'));
  drawerBtn.addEventListener('click', () => run(drawerBtn, '/api/zarvik/hardware/cash-drawer'));

  const el = h('section', { class: 'card', id: 'device-printer-card' },
    h('h2', { class: 'card-title' }, icon('print'), ' Printers'),
    h('p', { class: 'muted small' }, 'Receipts and the cash drawer go to: ', current),
    wrap, msg, h('div', { class: 'actions' }, testBtn, drawerBtn));

  return {
    el,
    render(info) {
      const chosen = (info.integrations || {}).defaultPrinter || '';
      current.textContent = chosen || 'the system default printer';
      const printers = (info.hardware || {}).printers || [];
      tbody.replaceChildren();
      if (!printers.length) emptyRow(tbody, 3, 'No printers found. Run a scan after connecting one.');
      for (const p of printers) {
        const use = h('button', { type: 'button', class: 'btn btn-small', dataset: { usePrinter: p.name } }, icon('check'), h('span', { text: 'Use for receipts' }));
        use.disabled = p.name === chosen;
        use.addEventListener('click', () => busy(use, async () => {
          msg.clear();
          try {
            screen.render(await saveSettings({ defaultPrinter: p.name }));
            toast(`Receipts now go to ${p.name}`);
          } catch (err) {
            msg.show(err.message);
          }
        }));
        tbody.append(h('tr', {},
          h('td', {}, h('span', { text: p.name }), p.name === chosen ? badge('Receipts', 'blue') : null, p.isDefault ? badge('System default') : null,
            h('div', { class: 'mono small muted device-uri', text: p.port || '' })),
          h('td', {}, statusBadge(p.status)),
          h('td', {}, use)));
      }
    },
  };
}

function modemCard(screen) {
  const { wrap, tbody } = table([{ label: 'Modem' }, { label: 'Port' }, { label: 'IMEI' }, { label: 'State' }, { label: '' }], { caption: 'GSM modems' });
  tbody.id = 'device-modems';
  const status = h('p', { class: 'muted small', 'data-modem-status': '' });
  const msg = messageBox();
  const el = h('section', { class: 'card', id: 'device-modem-card' },
    h('h2', { class: 'card-title' }, icon('sim-card'), ' GSM modem'), status, wrap, msg);
  return {
    el,
    render(info) {
      const settings = info.integrations || {};
      const modems = (info.hardware || {}).modems || [];
      const port = settings.modemPort || '';
      const found = modems.find((m) => m.port === port);
      fill(status, port
        ? `SMS through the modem use ${settings.modemModel || 'the modem'} on ${port}${settings.modemImei ? ` (IMEI ${settings.modemImei})` : ''}. ${found ? 'It answered the last scan.' : 'It was not seen in the last scan.'}`
        : 'No modem is chosen for SMS yet. Scan, then choose one below.');
      tbody.replaceChildren();
      if (!modems.length) emptyRow(tbody, 5, 'No serial ports found. Run a scan after plugging in the modem.');
      for (const m of modems) {
        const use = h('button', { type: 'button', class: 'btn btn-small', dataset: { useModem: m.port } }, icon('check'), h('span', { text: 'Use for SMS' }));
        use.disabled = m.port === port;
        use.addEventListener('click', () => busy(use, async () => {
          msg.clear();
          try {
            screen.render(await saveSettings({ modemPort: m.port, modemModel: m.model, modemImei: m.imei || '' }));
            toast(`SMS through the modem now use ${m.port}`);
          } catch (err) {
            msg.show(err.message);
          }
        }));
        tbody.append(h('tr', {},
          h('td', { text: m.model || '' }),
          h('td', { class: 'mono small', text: m.port || '' }),
          h('td', { class: 'mono small', text: m.imei || '—' }),
          h('td', {}, statusBadge(m.status)),
          h('td', {}, use)));
      }
    },
  };
}

export default {
  id: 'devices',
  title: 'Devices',
  icon: 'print',

  mount(root) {
    this.msg = messageBox();
    this.printers = printerCard(this);
    this.modems = modemCard(this);
    this.scannedAt = h('span', { class: 'muted small', 'data-scanned-at': '' });
    this.scanBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'device-scan' }, icon('magnifying-glass'), h('span', { text: 'Scan connected hardware' }));
    this.scanBtn.addEventListener('click', () => this.scan());
    root.append(
      h('div', { class: 'screen-head' },
        h('div', {}, h('h1', { text: 'Devices' }),
          h('p', { class: 'lead', text: 'Receipt printer, cash drawer and the GSM modem for SMS.' })),
        h('div', { class: 'actions' }, this.scannedAt, this.scanBtn)),
      this.msg,
      h('div', { class: 'devices-grid' }, this.printers.el, this.modems.el));
    onSuiteInfo((info) => this.render(info));
    if (suiteInfo()) this.render(suiteInfo());
  },

  update() {
    // The pharmacy snapshot carries nothing of the devices; the suite information is loaded on its own.
  },

  show() {
    return refreshSuiteInfoInto(this.msg);
  },

  async scan() {
    this.msg.clear();
    await busy(this.scanBtn, async () => {
      try {
        await post('/api/zarvik/hardware/scan', {});
        this.render(await loadSuiteInfo());
      } catch (err) {
        this.msg.show(err.message);
      }
    });
  },

  render(info) {
    if (!info) return;
    const scanned = (info.hardware || {}).scannedAt;
    this.scannedAt.textContent = scanned ? `Last scan ${scanned}` : 'Not scanned since the engine started';
    this.printers.render(info);
    this.modems.render(info);
  },
};
