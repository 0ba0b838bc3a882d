// Devices: the printers and GSM modems this computer can reach, found by a scan; how receipts reach
// the printer (language, connection, paper, drawer) and the modem used for SMS, saved in the
// integration settings; a test page and the cash drawer on demand. Every sentence from the engine
// is shown as text, never as markup.
import { h, icon, fill, messageBox, table, emptyRow, badge, toast, field, input, select } from '../core/dom.js';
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

const LANGUAGES = [['escpos', 'ESC/POS (raw)'], ['text', 'Text through its driver']];
const CONNECTIONS = [['cups', 'CUPS queue'], ['usb', 'USB printer (/dev/usb/lp*)'], ['network', 'Network (host:9100)']];
const PAPERS = [['80', '80 mm (42 columns)'], ['58', '58 mm (32 columns)']];

/**
 * How receipts reach the printer. A USB device or a network port has no driver in front of it, so
 * those connections always take ESC/POS; the queue name matters only for CUPS, the device or
 * address only for the other two.
 */
function printerSetupCard(screen) {
  const language = select('printerLanguage', LANGUAGES, { id: 'device-language' });
  const connection = select('printerConnection', CONNECTIONS, { id: 'device-connection' });
  const queue = input('defaultPrinter', { id: 'device-queue', class: 'mono', spellcheck: 'false', placeholder: 'Receipt_80' });
  const device = input('printerDevice', { id: 'device-target', class: 'mono', spellcheck: 'false' });
  const paper = select('paperWidth', PAPERS, { id: 'device-paper' });
  const drawer = h('input', { type: 'checkbox', name: 'drawerAfterReceipt', id: 'device-drawer' });
  const queueField = field('CUPS queue', queue, { hint: 'Empty: the system default printer.' });
  const deviceField = field('Device', device);
  const languageHint = h('small', { class: 'field-hint', 'data-language-hint': '' });
  const msg = messageBox();
  const saveBtn = h('button', { type: 'submit', class: 'btn btn-primary', id: 'device-setup-save' }, icon('floppy-disk'), h('span', { text: 'Save printer setup' }));
  let dirty = false;

  const arrange = () => {
    const kind = connection.value;
    const raw = kind !== 'cups';
    if (raw) language.value = 'escpos';
    language.disabled = raw;
    languageHint.textContent = raw ? 'A USB or network printer has no driver in front of it: it is sent ESC/POS.' : '';
    queueField.hidden = raw;
    deviceField.hidden = !raw;
    deviceField.querySelector('label').textContent = kind === 'network' ? 'Network address' : 'USB device';
    device.placeholder = kind === 'network' ? '192.168.1.50:9100' : '/dev/usb/lp0';
  };
  const form = h('form', { id: 'device-setup', novalidate: '' },
    h('div', { class: 'form-grid' },
      field('Connection', connection), queueField, deviceField,
      h('div', { class: 'field' }, h('label', { for: 'device-language', class: 'field-label', text: 'Printer language' }), language, languageHint),
      field('Paper', paper),
      h('label', { class: 'check field-wide' }, drawer, h('span', { text: 'Open the cash drawer after each receipt' }))),
    msg, h('div', { class: 'actions' }, saveBtn));
  form.addEventListener('input', () => { dirty = true; });
  connection.addEventListener('change', arrange);

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    busy(saveBtn, async () => {
      msg.clear();
      const kind = connection.value;
      const target = device.value.trim();
      if (kind === 'usb' && !/^\/dev\/\S+$/.test(target)) return msg.show('Enter the USB printer\'s device, for example /dev/usb/lp0.');
      if (kind === 'network' && !/^[\w.-]+(:\d{1,5})?$|^\[[0-9a-fA-F:.]+\](:\d{1,5})?$/.test(target)) {
        return msg.show('Enter the network printer\'s address, for example 192.168.1.50 or 192.168.1.50:9100.');
      }
      const values = {
        printerConnection: kind,
        printerLanguage: kind === 'cups' ? language.value : 'escpos',
        paperWidth: paper.value,
        drawerAfterReceipt: drawer.checked,
      };
      if (kind === 'cups') values.defaultPrinter = queue.value.trim();
      else values.printerDevice = target;
      try {
        dirty = false;
        screen.render(await saveSettings(values), { force: true });
        msg.show('Printer setup saved.', 'ok');
        toast('Printer setup saved');
      } catch (err) {
        dirty = true;
        msg.show(err.message);
      }
    });
  });

  const el = h('section', { class: 'card', id: 'device-setup-card' },
    h('h2', { class: 'card-title' }, icon('gear'), ' Receipt printer setup'),
    h('p', { class: 'muted small', text: 'What the receipt printer speaks and how this computer reaches it.' }),
    form);
  return {
    el,
    render(info, { force = false } = {}) {
      if (dirty && !force) return;  // the cashier's unsaved choices stay on screen
      const s = info.integrations || {};
      connection.value = ['cups', 'usb', 'network'].includes(s.printerConnection) ? s.printerConnection : 'cups';
      language.value = s.printerLanguage === 'escpos' ? 'escpos' : 'text';
      queue.value = s.defaultPrinter || '';
      device.value = s.printerDevice || '';
      paper.value = s.paperWidth === '58' ? '58' : '80';
      drawer.checked = Boolean(s.drawerAfterReceipt);
      arrange();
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
    this.setup = printerSetupCard(this);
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
      h('div', { class: 'devices-grid' }, this.printers.el, this.setup.el, this.modems.el));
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

  render(info, options = {}) {
    if (!info) return;
    const scanned = (info.hardware || {}).scannedAt;
    this.scannedAt.textContent = scanned ? `Last scan ${scanned}` : 'Not scanned since the engine started';
    this.printers.render(info);
    this.setup.render(info, options);
    this.modems.render(info);
  },
};
