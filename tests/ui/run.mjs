#!/usr/bin/env node
// Browser tests of the front end against the real engine.
//
//   node tests/ui/run.mjs <path of the apotrax-pos executable>
//
// Starts the engine headless on a free port with a fresh base folder (holding a copy of the built
// ui folder), drives Debian's Chromium through the work of a first hour at the counter, and stops
// the engine with SIGTERM. Any console error of the page fails the step it happened in; the only
// tolerated console lines are the browser's own notes about 4xx answers of /api/ routes (refusals
// are answered with 400 by design) and, once the engine has been stopped on purpose, refused
// connections. A violation of the page's Content-Security-Policy fails the step too, whether the
// browser reports it on the console or only as a securitypolicyviolation event. Screenshots at
// desktop and phone size go to test-artifacts/ui/.
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { chmodSync, copyFileSync, cpSync, mkdirSync, mkdtempSync, rmSync, readFileSync, existsSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/run.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1360, height: 850 };
const PHONE = { width: 390, height: 844 };

// ---- dates -------------------------------------------------------------------------------------

function isoDate(offsetDays) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
const EXP_A = isoDate(30); // inside the 90-day warning window: sell first
const EXP_B = isoDate(300);
const EXP_OLD = isoDate(-10);

// ---- the maker's service -----------------------------------------------------------------------

// A stand-in for the maker's remote service on loopback: support tickets (refused while `ticketUp`
// is false), error reports, the update manifest (answered after `manifestDelay` ms), the files
// it offers and the team's cloud room (`fake.room`). Every request is recorded.
const fake = { room: { code: 'MJI-TEAM', passkey: 'team-pass', queue: [] }, ticketUp: false, ticketSerial: 0, manifest: { latest_version: '1.2.0' }, manifestDelay: 0, files: new Map(), requests: [] };
const fakeServer = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const path = req.url.split('?')[0];
    fake.requests.push({ method: req.method, path, body: Buffer.concat(chunks).toString('utf8') });
    const json = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (path === '/api/suite/support-ticket') {
      if (!fake.ticketUp) return json(503, { ok: false, error: 'maintenance' });
      fake.ticketSerial += 1;
      return json(200, { ok: true, ticket_ref: `SUP-${fake.ticketSerial}` });
    }
    if (path === '/api/suite/error-report') return json(200, { ok: true });
    if (path === '/api/suite/apotrax-pos/update-manifest') {
      if (fake.manifestDelay) await new Promise((r) => setTimeout(r, fake.manifestDelay));
      return json(200, fake.manifest);
    }
    // The payment gateways and messaging providers (see `gateways` below).
    const gateway = gateways.answer(req.method, path, req.headers, Buffer.concat(chunks).toString('utf8'));
    if (gateway) return json(gateway[0], gateway[1]);
    // The team's cloud room: refuses a wrong password with 403, hands out its queue once.
    if (path === '/api/suite/apotrax-pos/cloud-sync/push') {
      const push = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
      if (push.room_code !== fake.room.code || push.passkey !== fake.room.passkey) return json(403, { ok: false, error: 'Wrong Team Sync Code or Password.' });
      const queued = push.consume_queue ? fake.room.queue.splice(0) : [];
      return json(200, { ok: true, queued_actions: queued });
    }
    if (fake.files.has(path)) {
      const bytes = fake.files.get(path);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
      return res.end(bytes);
    }
    return json(404, { ok: false });
  });
});
await new Promise((r) => fakeServer.listen(0, '127.0.0.1', r));
const fakeUrl = `http://127.0.0.1:${fakeServer.address().port}`;
const fakeRequests = (path) => fake.requests.filter((r) => r.path === path);

// The payment gateways and messaging providers, played by the same fake through ZARVIK_ENDPOINTS:
// MSpace confirms every recipient; Paystack charges and answers verification through
// `paystackVerify(reference)`; PayPal issues one order whose state the test sets.
const gateways = {
  paystackVerify: () => ({ status: true, data: { status: 'ongoing' } }),
  paypalOrder: 'CREATED',
  captures: 0,
  answer(method, path, headers, body) {
    if (path === '/smsapi/v2/sendtext') {
      const to = JSON.parse(body || '{}').recipient || '';
      return [200, { message: to.split(',').map((r) => ({ recipient: r.trim(), status: 111 })) }];
    }
    if (path === '/charge') return [200, { status: true, data: { status: 'pay_offline' } }];
    if (path === '/transaction/initialize') return [200, { status: true, data: { authorization_url: `${fakeUrl}/checkout/pay` } }];
    if (path.startsWith('/transaction/verify/')) return [200, this.paystackVerify(decodeURIComponent(path.slice(20)))];
    if (path === '/v1/oauth2/token') return [200, { access_token: 'A21-token' }];
    if (path === '/v2/checkout/orders' && method === 'POST') {
      return [201, { id: 'ORDER-1', links: [{ rel: 'approve', href: `${fakeUrl}/approve/ORDER-1` }] }];
    }
    if (path === '/v2/checkout/orders/ORDER-1') return [200, { id: 'ORDER-1', status: this.paypalOrder }];
    if (path === '/v2/checkout/orders/ORDER-1/capture') {
      this.captures += 1;
      this.paypalOrder = 'COMPLETED';
      return [201, { id: 'ORDER-1', status: 'COMPLETED' }];
    }
    return null;
  },
};
const GATEWAY_SERVICES = ['mspace', 'paystack', 'paypal', 'paypal-sandbox'];

// ---- printers ----------------------------------------------------------------------------------

// A private CUPS scheduler (Debian's cupsd) with its configuration in a temporary folder, listening
// on a socket there, with two queues read from its printers.conf: "Receipt_80" and "Office". Each
// queue's device is a small capture backend that appends the job's bytes, as the scheduler hands
// them over, to a file of the queue's name.
async function startCups() {
  const root = mkdtempSync(join(tmpdir(), 'apotrax-cups-'));
  for (const folder of ['spool', 'cache', 'state', 'log', 'out', 'bin/backend']) mkdirSync(join(root, folder), { recursive: true });
  symlinkSync('/usr/lib/cups/daemon', join(root, 'bin', 'daemon'));
  writeFileSync(join(root, 'bin', 'backend', 'capture'),
    '#!/bin/sh\n[ $# -eq 0 ] && exit 0\nout="${DEVICE_URI#capture:}"\nif [ -n "$6" ]; then cat "$6" >> "$out"; else cat >> "$out"; fi\n', { mode: 0o700 });
  chmodSync(root, 0o755);
  chmodSync(join(root, 'out'), 0o777);
  const socket = join(root, 'cups.sock');
  writeFileSync(join(root, 'cupsd.conf'), `Listen ${socket}\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n` +
    '<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n');
  writeFileSync(join(root, 'cups-files.conf'), [`ServerRoot ${root}`, `ServerBin ${root}/bin`, `RequestRoot ${root}/spool`, `TempDir ${root}/spool`,
    `CacheDir ${root}/cache`, `StateDir ${root}/state`, `ErrorLog ${root}/log/error_log`, `AccessLog ${root}/log/access_log`, `PageLog ${root}/log/page_log`, ''].join('\n'));
  const queue = (tag, name) => `<${tag} ${name}>\nDeviceURI capture:${join(root, 'out', name)}\nState Idle\nAccepting Yes\n</${tag}>\n`;
  writeFileSync(join(root, 'printers.conf'), queue('DefaultPrinter', 'Office') + queue('Printer', 'Receipt_80'));
  const child = spawn('/usr/sbin/cupsd', ['-f', '-c', join(root, 'cupsd.conf'), '-s', join(root, 'cups-files.conf')], { stdio: 'ignore' });
  for (let i = 0; i < 250 && !existsSync(socket); i += 1) await new Promise((r) => setTimeout(r, 40));
  assert.ok(existsSync(socket), 'the private CUPS scheduler did not start (Debian package cups-daemon)');
  return {
    socket,
    printed: (name) => (existsSync(join(root, 'out', name)) ? readFileSync(join(root, 'out', name)) : Buffer.alloc(0)),
    // The scheduler writes its cache as it stops: the folder goes only after it has exited.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 10000))]);
      }
      rmSync(root, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}
const cups = await startCups();

// ---- engine ------------------------------------------------------------------------------------

// The engine runs as a copy in its base folder: the update step applies a real update to it.
async function startEngine() {
  const home = mkdtempSync(join(tmpdir(), 'apotrax-ui-'));
  cpSync(join(dirname(exe), 'ui'), join(home, 'ui'), { recursive: true });
  mkdirSync(join(home, 'program'));
  const program = join(home, 'program', 'apotrax-pos');
  const endpoints = join(home, 'endpoints.json');
  writeFileSync(endpoints, JSON.stringify(Object.fromEntries(GATEWAY_SERVICES.map((name) => [name, fakeUrl]))));
  copyFileSync(exe, program);
  const child = spawn(program, ['--headless'], {
    // The sealed backup password's key goes into the test's own config folder.
    env: { ...process.env, APOTRAX_HOME: home, APOTRAX_PORT: '0', ZARVIK_API_BASE: fakeUrl, ZARVIK_ENDPOINTS: endpoints, XDG_CONFIG_HOME: join(home, 'config'),
      // Printers from the private scheduler; no serial port of this machine is probed.
      CUPS_SERVER: cups.socket, APOTRAX_SERIAL_PORTS: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`engine did not announce its address within 20 s:\n${output}`)), 20000);
    const onData = (chunk) => {
      output += chunk.toString();
      const m = /Local engine listening at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (c) => { output += c.toString(); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`engine exited early with ${code}:\n${output}`));
    });
  });
  const stopped = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return {
    url, home, child, program,
    // Set when an update restarted the engine: that process is not our child.
    restartedPid: 0,
    async stop() {
      if (this.restartedPid) {
        const pid = this.restartedPid;
        this.restartedPid = 0;
        const alive = () => { try { process.kill(pid, 0); return true; } catch { return false; } };
        process.kill(pid, 'SIGTERM');
        for (let i = 0; i < 100 && alive(); i++) await new Promise((r) => setTimeout(r, 100));
        if (alive()) process.kill(pid, 'SIGKILL');
        return;
      }
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 10000);
      await stopped;
      clearTimeout(t);
    },
  };
}

// ---- stock from before the till ---------------------------------------------------------------

// A receipt of an already-expired batch is refused, so a batch that expired on the shelf is written
// into the store as its receipt would have been, on the day it came in (before its expiry): the batch
// row and its line for the tax authority. The engine notices a change made by another connection.
function shelveExpiredBatch(home, b) {
  const sql = `BEGIN IMMEDIATE;
INSERT INTO stock_batches (product_id, batch_no, expiry_date, supplier_name, cost_price_kes, qty_received, qty_remaining, status, received_at)
  SELECT id, '${b.no}', '${b.expiry}', '${b.supplier}', ${b.cost}, ${b.qty}, ${b.qty}, 'ACTIVE', '${b.received} 09:00:00'
  FROM products WHERE sku_code = '${b.sku}';
INSERT INTO tax_outbox (kind, reference, product_id, batch_id, qty_change, amount_kes, created_at)
  SELECT 'BATCH_RECEIVED', batch_no, product_id, id, qty_received, cost_price_kes * qty_received, received_at
  FROM stock_batches WHERE batch_no = '${b.no}';
SELECT changes();
COMMIT;`;
  const out = execFileSync('sqlite3', ['-batch', '-cmd', '.timeout 10000', join(home, 'data', 'apotrax_pos.sqlite3'), sql]).toString().trim();
  assert.equal(out, '1', `batch ${b.no} written into the store`);
}

// ---- a tiny step runner ------------------------------------------------------------------------

const results = [];
let consoleProblems = [];
let engineStopped = false;
let engineRestarting = false;
let connectionResetInjected = false;

async function watchConsole(page) {
  await page.exposeFunction('__reportCspViolation', (text) => consoleProblems.push(`CSP violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportCspViolation(`${e.effectiveDirective} refused ${e.blockedURI || 'inline code'} (${e.sample || ''})`);
    });
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    const where = msg.location()?.url || '';
    if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(text) && where.includes('/api/')) return;
    if (engineStopped && /ERR_CONNECTION_REFUSED|Failed to fetch/.test(text)) return;
    if (engineRestarting && /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|Failed to fetch/.test(text)) return;
    if (connectionResetInjected && /ERR_CONNECTION_RESET/.test(text)) return;
    consoleProblems.push(`console error: ${text} (${where})`);
  });
  page.on('pageerror', (err) => consoleProblems.push(`page error: ${err.message}`));
}

// Steps run in order on one growing set of records; a failed step is reported and the next ones
// still run, since most of them need only some of the records made before.
async function step(name, page, fn) {
  consoleProblems = [];
  const started = Date.now();
  try {
    await fn();
    await page.waitForTimeout(50);
    if (consoleProblems.length) throw new Error(consoleProblems.join('\n'));
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false, error: err });
    console.log(`FAILED - ${name}\n${err.stack || err}`);
    await page.screenshot({ path: join(artifacts, `failed-${name.replace(/[^a-z0-9]+/gi, '-')}.png`), fullPage: true }).catch(() => {});
    // Leave no dialog or half-made cart in the way of the next step.
    await page.evaluate(() => document.querySelector('dialog.docview[open]')?.close()).catch(() => {});
    await page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
  }
}

// ---- page helpers ------------------------------------------------------------------------------

async function waitText(locator, expected, timeout = 8000) {
  const deadline = Date.now() + timeout;
  let last = '';
  while (Date.now() < deadline) {
    last = (await locator.first().textContent().catch(() => '')) || '';
    if (expected instanceof RegExp ? expected.test(last) : last.includes(expected)) return last;
    await new Promise((r) => setTimeout(r, 80));
  }
  throw new Error(`expected ${expected} in text, got: ${last.slice(0, 400)}`);
}

async function go(page, screen) {
  await page.evaluate((id) => { location.hash = `#/${id}`; }, screen);
  await page.locator(`#screen-${screen}`).waitFor({ state: 'visible' });
}

async function shot(page, name, fullPage = true) {
  // Passing notes would float in the middle of a full-page picture.
  // Sticky bars of a scrolled page would be drawn halfway down a full-page picture.
  await page.evaluate(() => {
    document.querySelectorAll('.toast').forEach((t) => t.remove());
    window.scrollTo(0, 0);
    return document.fonts.ready;
  });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage });
}

// The rows the import screen lists as skipped: [line label, reason] each.
async function skippedRows(page) {
  return page.locator('#screen-import .skip-report li').evaluateAll((lis) =>
    lis.map((li) => [li.querySelector('.line-no').textContent, li.querySelector('.reason').textContent]));
}

async function stateOf(page) {
  return page.evaluate(async () => (await fetch('/api/state')).json());
}

/** Fails when the page scrolls sideways; tables scroll inside their own holders. */
async function assertNoSidewaysScroll(page, where) {
  const widths = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
  assert.ok(widths.doc <= widths.view, `${where}: page is ${widths.doc}px wide in a ${widths.view}px viewport`);
}

/** Every icon on the page must have a glyph from the bundled font. */
async function assertIconsResolve(page, where) {
  const missing = await page.evaluate(() => Array.from(document.querySelectorAll('.fa'))
    .filter((el) => {
      const c = getComputedStyle(el, '::before').content;
      return !c || c === 'none' || c === 'normal' || c === '""';
    })
    .map((el) => el.className));
  assert.deepEqual([...new Set(missing)], [], `${where}: icons without a glyph`);
}

/** Documents from the engine carry fixed ids; on the page every id must be unique or the crest paints nothing. */
async function assertUniqueIds(page) {
  const dupes = await page.evaluate(() => {
    const seen = new Map();
    for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) || 0) + 1);
    return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
  });
  assert.deepEqual(dupes, [], 'duplicate ids on the page');
}

async function productForm(page, p) {
  const f = page.locator('#product-form');
  await f.locator('[name=skuCode]').fill(p.sku);
  await f.locator('[name=productName]').fill(p.name);
  await f.locator('[name=genericName]').fill(p.generic || '');
  await f.locator('[name=categoryName]').fill(p.category || '');
  await f.locator('[name=unitLabel]').fill(p.unit || '');
  await f.locator('[name=sellPriceKES]').fill(String(p.price));
  await f.locator('[name=taxMode]').selectOption(p.tax || 'EXEMPT');
  await f.locator('[name=reorderLevel]').fill(String(p.reorder ?? 10));
  await f.locator('[name=defaultDosage]').fill(p.dosage || '');
  await f.locator('[name=isControlled]').setChecked(Boolean(p.controlled));
  if (p.batch) {
    await f.locator('#opening-batch summary').click();
    await f.locator('[name=initBatchNo]').fill(p.batch.no);
    await f.locator('[name=initExpiryDate]').fill(p.batch.expiry);
    await f.locator('[name=initQty]').fill(String(p.batch.qty));
    await f.locator('[name=initCostKES]').fill(String(p.batch.cost));
    await f.locator('[name=initSupplier]').fill(p.batch.supplier);
  }
}

async function addToCart(page, text) {
  const search = page.locator('#counter-search');
  await search.fill(text);
  await page.locator('#counter-results .result').first().click();
}

async function completeSale(page) {
  await page.locator('#complete-sale').click();
  await page.waitForFunction(() => !document.querySelector('#complete-sale').hasAttribute('aria-busy'));
}

/** Prints the current print target through the page's own print button into a PDF; returns its page size in points. */
async function printToPdf(page, button, file) {
  await page.evaluate(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
  await button.click();
  assert.equal(await page.evaluate(() => window.__printed), 1, 'the print button asked the browser to print');
  const paper = await page.evaluate(() => document.body.dataset.printing);
  await page.emulateMedia({ media: 'print' });
  await page.screenshot({ path: join(artifacts, file.replace(/\.pdf$/, '-print-view.png')), fullPage: true });
  await page.emulateMedia({ media: null });
  // Printing to PDF fires beforeprint and afterprint like a real print, so the page tidies up.
  const pdf = await page.pdf({ path: join(artifacts, file), preferCSSPageSize: true, printBackground: true });
  await page.waitForFunction(() => document.getElementById('print-root') === null && !document.body.dataset.printing);
  const text = pdf.toString('latin1');
  const box = /\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/.exec(text);
  assert.ok(box, 'the PDF names its page size');
  return { paper, width: Number(box[1]), height: Number(box[2]), pages: (text.match(/\/Type\s*\/Page\b/g) || []).length };
}

// ---- the tests ---------------------------------------------------------------------------------

const engine = await startEngine();
const profile = mkdtempSync(join(tmpdir(), 'apotrax-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  viewport: DESKTOP,
  acceptDownloads: true,
});
const page = context.pages()[0] || (await context.newPage());
page.setDefaultTimeout(10000);
await watchConsole(page);

// The page asks nothing of any host but the engine (the phone QR code is drawn on the page).
const outsideRequests = [];
page.on('request', (req) => {
  const url = req.url();
  if (!url.startsWith(engine.url) && !url.startsWith('data:') && !url.startsWith('blob:')) outsideRequests.push(url);
});
// Every answer of the suite's routes, for the secret scan.
const suiteAnswers = [];
page.on('response', async (res) => {
  if (!res.url().includes('/api/zarvik/')) return;
  suiteAnswers.push(await res.text().catch(() => ''));
});
const integrationRequests = [];
page.on('request', (req) => {
  if (req.url().endsWith('/api/zarvik/integrations')) integrationRequests.push(req.postData() || '');
});

const saleKeys = [];
page.on('request', (req) => {
  if (req.url().endsWith('/api/sale') && req.method() === 'POST') saleKeys.push(req.headers()['idempotency-key'] || '');
});

let firstReceipt = '';

try {
  await step('the page loads from the engine with its icon font and an empty dashboard', page, async () => {
    const response = await page.goto(engine.url);
    const headers = response.headers();
    assert.equal(headers['x-frame-options'], 'DENY');
    const policy = headers['content-security-policy'] || '';
    for (const directive of ["default-src 'self'", "frame-ancestors 'none'", "script-src 'sha256-"]) {
      assert.ok(policy.includes(directive), `the page's policy holds ${directive}: ${policy}`);
    }
    assert.ok(!/script-src[^;]*'unsafe-/.test(policy), `no inline script beyond the built one: ${policy}`);
    await page.locator('#screen-dashboard').waitFor();
    await waitText(page.locator('[data-status-label]'), 'Ready for Stock');
    assert.equal(await page.locator('.kpi:not([data-kpi^="today-"])').count(), 16, 'sixteen indicators');
    assert.equal(await page.locator('.kpi[data-kpi^="today-"]').count(), 4, "today's takings, sales, margin and VAT");
    assert.equal(await page.locator('.milestone').count(), 5, 'five milestones');
    assert.equal(await page.locator('.milestone.is-on').count(), 1, 'only the expiry shield is on');
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('900 16px "Font Awesome 6 Free"')), 'icon font loaded from /fonts/fontawesome.ttf');
    await assertIconsResolve(page, 'dashboard');
    await shot(page, 'desktop-01-dashboard-empty');
  });

  await step('inline code the build did not hash is refused, reported, and framing by another site is refused', page, async () => {
    const ran = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__injected = true;';
      document.body.append(script);
      const style = document.createElement('style');
      style.textContent = 'body { outline: 3px solid red; }';
      document.head.append(style);
      await new Promise((r) => setTimeout(r, 100));
      const outline = getComputedStyle(document.body).outlineStyle;
      script.remove();
      style.remove();
      return { script: window.__injected === true, style: outline === 'solid' };
    });
    assert.deepEqual(ran, { script: false, style: false }, 'injected inline code did not apply');
    for (let i = 0; i < 40 && consoleProblems.filter((p) => p.startsWith('CSP violation')).length < 2; ++i) await page.waitForTimeout(50);
    assert.ok(consoleProblems.some((p) => p.startsWith('CSP violation: script-src')), `the script was reported: ${consoleProblems}`);
    assert.ok(consoleProblems.some((p) => p.startsWith('CSP violation: style-src')), `the style was reported: ${consoleProblems}`);
    consoleProblems = [];

    // Another site's page that frames the engine gets an empty frame, not the counter.
    const other = await context.newPage();
    try {
      await other.setContent(`<iframe id="f" src="${engine.url}" width="600" height="400"></iframe>`);
      await other.waitForTimeout(1000);
      const framed = other.frames().find((f) => f !== other.mainFrame());
      const reached = framed ? await framed.evaluate(() => !!document.querySelector('#app')).catch(() => false) : false;
      assert.equal(reached, false, 'the framed page did not load');
    } finally {
      await other.close();
    }
  });

  await step('register four products with opening batches; buttons show the busy state', page, async () => {
    await go(page, 'catalogue');
    const products = [
      { sku: 'amx 500', name: 'Amoxicillin 500mg Capsules', generic: 'Amoxicillin', category: 'Antibiotics', unit: 'Pack', price: 350, reorder: 5,
        dosage: '1 capsule three times a day for 5 days', batch: { no: 'lot-a1', expiry: EXP_A, qty: 3, cost: 200, supplier: 'Dawa Distributors' } },
      { sku: 'VTC-1000', name: 'Vitamin C 1000mg Effervescent', category: 'Supplements', unit: 'Tube', price: 580, tax: 'VAT16',
        batch: { no: 'VC-01', expiry: EXP_B, qty: 12, cost: 380, supplier: 'Wellness Imports' } },
      { sku: 'TRM-50', name: 'Tramadol 50mg Tablets', generic: 'Tramadol', category: 'Analgesics', unit: 'Strip', price: 450, controlled: true,
        dosage: '1 tablet every 8 hours when needed', batch: { no: 'TR-9', expiry: isoDate(200), qty: 20, cost: 260, supplier: 'Dawa Distributors' } },
      // Its stock came in before the till was used and has expired on the shelf since (put in below).
      { sku: 'CGH-100', name: 'Cough Syrup 100ml', category: 'Cough & Cold', unit: 'Bottle', price: 250 },
    ];
    let first = true;
    // An opening batch within the expiry warning is received once the pharmacist confirms it.
    const confirmNearExpiry = (d) => d.accept();
    page.on('dialog', confirmNearExpiry);
    for (const p of products) {
      await productForm(page, p);
      const save = page.locator('#product-form button[type=submit]');
      if (first) {
        // Hold the answer back for a moment to see the button wait for the engine.
        await page.route('**/api/product', async (route) => { await new Promise((r) => setTimeout(r, 400)); await route.continue(); }, { times: 1 });
        await save.click();
        await page.waitForFunction(() => document.querySelector('#product-form button[type=submit]').getAttribute('aria-busy') === 'true');
        assert.ok(await save.isDisabled(), 'a waiting button cannot be pressed twice');
        first = false;
      } else {
        await save.click();
      }
      await waitText(page.locator('#product-form .msg'), `Saved ${p.name}`);
    }
    page.off('dialog', confirmNearExpiry);
    shelveExpiredBatch(engine.home, { sku: 'CGH-100', no: 'CS-OLD', expiry: EXP_OLD, received: isoDate(-200), qty: 6, cost: 120, supplier: 'Old Stock Ltd' });
    // The engine notices the outside write; the page shows it once it reads the state again.
    await page.reload();
    await page.locator('#screen-catalogue').waitFor({ state: 'visible' });
    await waitText(page.locator('.product-table tr[data-sku="AMX-500"]'), 'Amoxicillin');
    // The list refreshes after each save; wait for the last refresh rather than racing it.
    await page.waitForFunction(() => document.querySelectorAll('.product-table tbody tr').length === 4, null, { timeout: 15000 })
      .catch(() => {});
    assert.equal(await page.locator('.product-table tbody tr').count(), 4);
    // Usable and blocked quantities: the cough syrup's only batch has expired.
    assert.equal((await page.locator('tr[data-sku="CGH-100"] [data-col=usable] strong').textContent()).trim(), '0');
    assert.equal((await page.locator('tr[data-sku="CGH-100"] [data-col=blocked]').textContent()).trim(), '6');
    await shot(page, 'desktop-02-catalogue');
  });

  await step('a refused product shows the engine sentence in place', page, async () => {
    await page.locator('#product-form button:has-text("New")').click();
    await page.locator('#product-form [name=skuCode]').fill('ZERO-1');
    await page.locator('#product-form [name=productName]').fill('Free sample');
    await page.locator('#product-form [name=sellPriceKES]').fill('0');
    await page.locator('#product-form button[type=submit]').click();
    await waitText(page.locator('#product-form .msg-error'), 'Unit selling price must be greater than KES 0.');
    await page.locator('#product-form button:has-text("New")').click();
  });

  await step('receive a second batch and see all batches in FEFO order, coloured by state', page, async () => {
    await go(page, 'stock');
    const f = page.locator('#batch-form');
    await f.locator('[name=productId]').selectOption({ label: 'Amoxicillin 500mg Capsules (AMX-500)' });
    await f.locator('[name=batchNo]').fill('LOT-B2');
    await f.locator('[name=expiryDate]').fill(EXP_B);
    await f.locator('[name=qtyAdded]').fill('20');
    await f.locator('[name=costPriceKES]').fill('210');
    await f.locator('[name=supplierName]').fill('Dawa Distributors');
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'Received 20 into batch LOT-B2');
    await waitText(page.locator('.batch-table tbody'), 'LOT-B2');
    const rows = await page.locator('.batch-table tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.dataset.batch, tr.dataset.state]));
    assert.deepEqual(rows.map((r) => r[0]), ['CS-OLD', 'LOT-A1', 'TR-9', 'VC-01', 'LOT-B2'], 'earliest expiry first (equal dates: first received first)');
    assert.deepEqual(Object.fromEntries(rows), { 'CS-OLD': 'EXPIRED', 'LOT-A1': 'NEAR', 'TR-9': 'GOOD', 'LOT-B2': 'GOOD', 'VC-01': 'GOOD' });
    const colours = await page.locator('.batch-table tbody tr').evaluateAll((trs) => trs.map((tr) => getComputedStyle(tr).backgroundColor));
    assert.notEqual(colours[0], colours[2], 'expired and good rows look different');
    assert.notEqual(colours[1], colours[2], 'near-expiry and good rows look different');
    await assertIconsResolve(page, 'stock');
    await shot(page, 'desktop-03-stock');
  });

  await step("a new outlet's counter asks for the outlet's own details first", page, async () => {
    await go(page, 'counter');
    await page.locator('#first-run').waitFor({ state: 'visible' });
    await page.locator('#first-run [name=businessName]').fill('Mji Chemist');
    await page.locator('#first-run [name=phone]').fill('0711 000 222');
    await page.locator('#first-run [name=ppbRegNo]').fill('PPB/R/1234');
    await page.locator('#first-run [name=kraPin]').fill('P051234567X');
    await page.locator('#first-run button[type=submit]').click();
    await page.locator('#screen-counter .counter-grid').waitFor({ state: 'visible' });
    assert.equal((await stateOf(page)).settings.outletName, 'Mji Chemist');
  });

  await step('sell across two batches: FEFO takes the near batch first and the receipt says so', page, async () => {
    await go(page, 'counter');
    await addToCart(page, 'amox');
    const line = page.locator('.cart-line[data-sku="AMX-500"]');
    assert.equal(await line.locator('.dosage-input').inputValue(), '1 capsule three times a day for 5 days', 'default dosage offered');
    await line.locator('.qty-input').fill('5');
    await line.locator('.qty-input').press('Tab');
    await waitText(line.locator('.stock-note'), '23 usable');
    // A scanner: the code typed in one fast burst and Enter, with the focus outside any field.
    await page.locator('#screen-counter h1').click();
    // The burst is sent from inside the page: real scanners space their keys a few milliseconds
    // apart, which a busy test machine cannot promise through the browser's remote control.
    await page.evaluate((code) => {
      for (const key of [...code, 'Enter']) document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    }, 'VTC-1000');
    await page.locator('.cart-line[data-sku="VTC-1000"]').waitFor();
    assert.equal(await page.locator('.cart-line').count(), 2);
    // Typing by hand outside a field adds nothing.
    await page.locator('#screen-counter h1').click();
    await page.keyboard.type('CGH-100', { delay: 150 });
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);
    assert.equal(await page.locator('.cart-line').count(), 2, 'slow typing is not a scan');
    assert.ok(await page.locator('#screen-counter .field:has([name=prescriberName])').isHidden(), 'no prescriber asked without a controlled item');
    await page.locator('[name=refCode]').fill('qk12ab34');
    await page.locator('[name=clientName]').fill('Wanjiru Kamau');
    await page.locator('[name=clientPhone]').fill('0712 345 678');
    await waitText(page.locator('[data-cart-total]'), 'KES 2,330.00');
    await shot(page, 'desktop-04-counter-cart');
    await completeSale(page);
    const dialog = page.locator('dialog.docview[open]');
    await dialog.waitFor();
    firstReceipt = (await dialog.locator('[data-receipt-no]').textContent()).trim();
    assert.match(firstReceipt, /^PHM-\d{4}-0001$/);
    const official = dialog.locator('.doc-html .jr-paper');
    await waitText(official, `LOT-A1 (Exp ${EXP_A}) x3, LOT-B2 (Exp ${EXP_B}) x2`);
    await waitText(official, 'DISPENSING TAX RECEIPT');
    await shot(page, 'desktop-05-receipt-official', false);
    const a4 = await printToPdf(page, dialog.locator('[data-action=print]'), 'receipt-a4.pdf');
    assert.equal(a4.paper, 'a4');
    assert.ok(Math.abs(a4.width - 595.92) < 2 && Math.abs(a4.height - 842.88) < 2, `A4 page, got ${a4.width}x${a4.height}`);
    await dialog.locator('.tab[data-doc=labels]').click();
    await waitText(dialog.locator('.doc-html'), 'DISPENSING BAG STICKERS (2 LABELS)');
    await waitText(dialog.locator('.doc-html'), 'DIRECTIONS: 1 capsule three times a day for 5 days');
    await shot(page, 'desktop-06-receipt-labels', false);
    await dialog.locator('.tab[data-doc=thermal]').click();
    const thermal = await waitText(dialog.locator('.thermal-text'), 'Batch: LOT-A1');
    for (const row of thermal.split(/\r?\n/)) assert.ok(row.length <= 42, `thermal line wider than 42: ${row}`);
    await shot(page, 'desktop-07-receipt-thermal', false);
    const roll = await printToPdf(page, dialog.locator('[data-action=print]'), 'receipt-80mm.pdf');
    assert.equal(roll.paper, 'roll80');
    assert.ok(Math.abs(roll.width - 226.8) < 2, `80 mm wide roll, got ${roll.width} pt`);
    assert.equal(roll.pages, 1, 'the roll receipt is one page as long as the text');
    await dialog.locator('button:has-text("Done")').click();
    assert.equal(await page.locator('.cart-line').count(), 0, 'a fresh cart after the sale');
    assert.equal(await page.locator('[name=refCode]').inputValue(), '');
  });

  await step('the same payment reference is refused as a duplicate, in place, and the cart is kept', page, async () => {
    await addToCart(page, 'VTC-1000');
    await page.locator('[name=refCode]').fill('QK12AB34');
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), `DUPLICATE PAYMENT BLOCKED: Reference "QK12AB34" was already used on Receipt ${firstReceipt}!`);
    assert.equal(await page.locator('.cart-line').count(), 1);
    await shot(page, 'desktop-08-counter-duplicate-refused');
    // A non-cash sale without any reference is refused as well.
    await page.locator('[name=refCode]').fill('');
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), 'Please enter the M-Pesa Confirmation Code');
    await page.locator('.mode[data-mode="Cash"]').click();
    await completeSale(page);
    await page.locator('dialog.docview[open]').waitFor();
    await page.locator('dialog.docview button:has-text("Done")').click();
  });

  await step('a controlled item asks for the prescriber and the guard refuses without both names', page, async () => {
    await addToCart(page, 'tramadol');
    const prescriber = page.locator('#screen-counter .field:has([name=prescriberName])');
    await prescriber.waitFor({ state: 'visible' });
    await waitText(prescriber.locator('label'), 'Prescribing Doctor / Clinician name');
    await page.locator('.mode[data-mode="Cash"]').click();
    await page.locator('[name=clientName]').fill('Otieno Were');
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'),
      'CONTROLLED / PRESCRIPTION GUARD: Please enter both Patient / Customer Name and Prescribing Doctor / Clinician Name before dispensing controlled items.');
    await shot(page, 'desktop-09-counter-guard-refused');
    await page.locator('[name=prescriberName]').fill('Dr. Achieng Odhiambo');
    const keysBefore = saleKeys.length;
    await completeSale(page);
    assert.equal(saleKeys[keysBefore], saleKeys[keysBefore - 1], 'a refused cart keeps its key when completed after the fix');
    const dialog = page.locator('dialog.docview[open]');
    await waitText(dialog.locator('.doc-html'), 'Dr. Achieng Odhiambo');
    await dialog.locator('button:has-text("Done")').click();
  });

  await step('expired stock is blocked at the counter with the engine sentence', page, async () => {
    await addToCart(page, 'cough');
    await page.locator('.mode[data-mode="Cash"]').click();
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), `EXPIRED STOCK BLOCKED: "Cough Syrup 100ml" Batch CS-OLD expired on ${EXP_OLD} and cannot be dispensed!`);
    await page.locator('.cart-line[data-sku="CGH-100"] .remove').click();
    assert.equal(await page.locator('.cart-line').count(), 0);
  });

  await step('a lost answer is retried with the same Idempotency-Key and records one sale', page, async () => {
    const before = (await stateOf(page)).kpis.saleCount;
    await addToCart(page, 'VTC-1000');
    await page.locator('[name=refCode]').fill('RETRY-001');
    // The engine records the sale but the answer never reaches the page.
    connectionResetInjected = true;
    await page.route('**/api/sale', async (route) => { await route.fetch(); await route.abort('connectionreset'); }, { times: 1 });
    const keysBefore = saleKeys.length;
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), 'The till did not answer, so the sale may not be recorded.');
    connectionResetInjected = false;
    assert.equal(await page.locator('.cart-line').count(), 1, 'cart kept for the retry');
    // Changed after the lost answer: the engine refuses instead of selling twice.
    const qty = page.locator('.cart-line[data-sku="VTC-1000"] .qty-input');
    await qty.fill('2');
    await qty.press('Tab');
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), 'already submitted with different details');
    await qty.fill('1');
    await qty.press('Tab');
    await completeSale(page);
    const dialog = page.locator('dialog.docview[open]');
    await dialog.waitFor();
    const keys = saleKeys.slice(keysBefore);
    assert.equal(keys.length, 3);
    assert.ok(keys[0] && keys.every((k) => k === keys[0]), `every retry of the cart used its key (${keys.join(' / ')})`);
    await dialog.locator('button:has-text("Done")').click();
    assert.equal((await stateOf(page)).kpis.saleCount, before + 1, 'one sale recorded for the retried cart');
    // The next cart gets a key of its own.
    await addToCart(page, 'VTC-1000');
    await page.locator('.mode[data-mode="Cash"]').click();
    await completeSale(page);
    await page.locator('dialog.docview[open]').waitFor();
    assert.notEqual(saleKeys.at(-1), keys[0], 'a new cart has a new key');
    await page.locator('dialog.docview button:has-text("Done")').click();
  });

  await step('sales list, controlled register and reprint of a receipt by number', page, async () => {
    await go(page, 'sales');
    await waitText(page.locator('.sales-table tbody'), firstReceipt);
    await waitText(page.locator('.register-table tbody'), 'Tramadol 50mg Tablets');
    await waitText(page.locator('.register-table tbody tr').first().locator('td').last(), '19');
    await shot(page, 'desktop-10-sales');
    await page.locator('#reprint-form [name=receiptNo]').fill(firstReceipt.toLowerCase());
    await page.locator('#reprint-form button[type=submit]').click();
    const dialog = page.locator('dialog.docview[open]');
    await waitText(dialog.locator('[data-receipt-no]'), firstReceipt);
    await waitText(dialog.locator('.doc-html'), `LOT-A1 (Exp ${EXP_A}) x3, LOT-B2 (Exp ${EXP_B}) x2`);
    await dialog.locator('button:has-text("Done")').click();
    await page.locator('#reprint-form [name=receiptNo]').fill('PHM-1999-9999');
    await page.locator('#reprint-form button[type=submit]').click();
    await waitText(page.locator('#reprint-form .msg-error'), 'Receipt not found.');
    await page.locator(`.sales-table tr[data-receipt="${firstReceipt}"] [data-action=reprint]`).click();
    await waitText(page.locator('dialog.docview[open] [data-receipt-no]'), firstReceipt);
    await page.locator('dialog.docview button:has-text("Done")').click();
  });

  await step('the dashboard follows the sales and the shelf', page, async () => {
    await go(page, 'dashboard');
    const s = await stateOf(page);
    await waitText(page.locator('[data-kpi=saleCount] .kpi-value'), String(s.kpis.saleCount));
    await waitText(page.locator('[data-status-label]'), '1 Expired Blocked');
    assert.equal(await page.locator('.milestone.is-on').count(), 4, 'all but the clean shelf are on');
    await shot(page, 'desktop-11-dashboard');
  });

  await step('switching the preset changes the words on every screen', page, async () => {
    await go(page, 'settings');
    await page.locator('#preset-select').selectOption('clinic');
    await page.locator('#preset-form button[type=submit]').click();
    await waitText(page.locator('#preset-form .msg-ok'), 'Clinical Officer / Doctor');
    await waitText(page.locator('[data-word=client]'), 'Patient');
    await waitText(page.locator('.nav-link[data-screen=catalogue]'), 'Drugs & Consumables');
    await go(page, 'counter');
    await waitText(page.locator('#screen-counter .field:has([name=clientName]) label'), 'Patient name');
    await addToCart(page, 'TRM-50');
    await waitText(page.locator('#screen-counter .field:has([name=prescriberName]) label'), 'Clinical Officer / Doctor name');
    await page.locator('#counter-search').fill('zzz');
    await waitText(page.locator('#counter-results'), 'No Drug / Consumable matches');
    await page.locator('#counter-search').fill('');
    await page.locator('#screen-counter .card-head button:has-text("Clear")').click();
    await go(page, 'catalogue');
    await waitText(page.locator('#screen-catalogue h1'), 'Drugs & Consumables');
    await shot(page, 'desktop-12-catalogue-clinic-words');
  });

  await step('settings: details, warning days, brand colour and an uploaded logo are saved', page, async () => {
    await go(page, 'settings');
    const f = page.locator('#settings-form');
    await f.locator('[name=outletName]').fill('Baraka Clinic Dispensary');
    await f.locator('[name=tagline]').fill('Care close to home');
    await f.locator('[name=expiryWarnDays]').fill('45');
    await f.locator('[name=brandColor]').fill('#1d4ed8');
    await page.locator('#logo-file').setInputFiles(join(repo, 'ui', 'app-icon.png'));
    await page.locator('.logo-preview img').waitFor();
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'Settings saved.');
    const s = (await stateOf(page)).settings;
    assert.equal(s.outletName, 'Baraka Clinic Dispensary');
    assert.equal(s.expiryWarnDays, 45);
    assert.equal(s.brandColor, '#1d4ed8');
    assert.match(s.logoDataURI, /^data:image\/png;base64,/);
    assert.equal(s.clientSingular, 'Patient', 'saving details keeps the preset words');
    await waitText(page.locator('[data-outlet-name]'), 'Baraka Clinic Dispensary');
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--brand').trim()), '#1d4ed8');
    await shot(page, 'desktop-13-settings');
  });

  await step('reports: preview the four kinds, print one on A4 and export all with the file list', page, async () => {
    await go(page, 'reports');
    const titles = {
      summary: 'Daily Closing Sales, Gross Margin & KRA Tax Sign-Off Report',
      expiry: 'FEFO Batch Valuation, Near-Expiry & Quarantine Watchlist',
      controlled: 'Official Controlled & Prescription Drugs Inspection Register',
      register: 'Official Dispensing Sales & Payment Audit Register',
    };
    for (const [kind, title] of Object.entries(titles)) {
      await page.locator(`.tab[data-kind=${kind}]`).click();
      await waitText(page.locator(`.report-preview .doc-html[data-kind=${kind}]`), title);
    }
    await waitText(page.locator('.report-preview'), firstReceipt);
    await assertUniqueIds(page);
    await shot(page, 'desktop-14-report-register');
    const a4 = await printToPdf(page, page.locator('#screen-reports button:has-text("Print A4")'), 'report-register-a4.pdf');
    assert.equal(a4.paper, 'a4');
    assert.ok(Math.abs(a4.width - 595.92) < 2, `A4 page, got ${a4.width}`);
    // The exports are downloaded to the device that asks (tests/ui/reports.mjs opens the archive).
    const [zip] = await Promise.all([page.waitForEvent('download'), page.locator('#export-archive').click()]);
    assert.match(zip.suggestedFilename(), /^apotrax_reports_\d{8}\.zip$/);
    await waitText(page.locator('#screen-reports .msg-ok'), 'downloaded');
  });

  await step('stock import: choose a CSV file, preview it, import it; download the template', page, async () => {
    await go(page, 'import');
    const csv = [
      'SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage',
      `MTF-500,"Metformin 500mg, Tablets",Diabetes,Strip,120,EXEMPT,NO,MT-77,${isoDate(500)},70,40,Dawa Distributors,1 tablet twice a day with meals`,
      `ORS-1,ORS Sachets,Rehydration,Sachet,30,VAT16,NO,,,,,,`,
      `BAD-1,Broken Row,General,Pack,abc,EXEMPT,NO,,,,,,`,
    ].join('\r\n');
    await page.locator('#stock-file').setInputFiles({ name: 'stock.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await waitText(page.locator('#screen-import .file-info'), '3 data rows');
    await waitText(page.locator('#screen-import .preview-table'), 'Metformin 500mg, Tablets');
    await shot(page, 'desktop-15-import-preview');
    await page.locator('#screen-import button:has-text("Import 3 rows")').click();
    await waitText(page.locator('#screen-import .msg-ok'), 'Imported 2 rows');
    await waitText(page.locator('#screen-import .msg-ok'), '1 row was skipped');
    // The skipped row is shown with its line in the file and the reason.
    await waitText(page.locator('#screen-import .skip-report h3'), '1 row not imported');
    assert.deepEqual(await skippedRows(page), [['Line 4', 'SellPriceKES is not a number.']]);
    await shot(page, 'desktop-15b-import-skipped');
    const s = await stateOf(page);
    assert.ok(s.products.some((p) => p.skuCode === 'MTF-500' && p.productName === 'Metformin 500mg, Tablets' && p.availQty === 40));
    assert.ok(s.products.some((p) => p.skuCode === 'ORS-1' && p.taxMode === 'VAT16'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#screen-import button:has-text("Download template")').click()]);
    assert.equal(download.suggestedFilename(), 'apotrax_stock_template.csv');
    const saved = join(artifacts, 'downloaded-template.csv');
    await download.saveAs(saved);
    assert.ok(readFileSync(saved, 'utf8').startsWith('SKU,ProductName,Category,Unit,SellPriceKES'));
    await waitText(page.locator('#screen-import .msg-ok'), 'apotrax_stock_template.csv');
    assert.ok(existsSync(join(engine.home, 'exports', 'apotrax_stock_template.csv')), 'the engine saved its copy of the template');
  });

  await step('refills are listed due first and marked; a supplier return takes units off its batch', page, async () => {
    await go(page, 'refills');
    const f = page.locator('#refill-form');
    for (const [name, next] of [['Grace Njeri', isoDate(40)], ['Peter Mwangi', isoDate(3)]]) {
      await f.locator('[name=patientName]').fill(name);
      await f.locator('[name=medicineName]').fill('Metformin 500mg, Tablets');
      await f.locator('[name=conditionName]').fill('Diabetes');
      await f.locator('[name=nextRefillDate]').fill(next);
      await f.locator('button[type=submit]').click();
      await waitText(f.locator('.msg-ok'), `Saved the refill record of ${name}`);
    }
    const rows = await page.locator('.refill-table tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.querySelector('strong').textContent, tr.dataset.due]));
    assert.deepEqual(rows, [['Peter Mwangi', 'true'], ['Grace Njeri', 'false']]);
    assert.equal(await page.locator('.refill-table tr[data-due=true] .badge').first().textContent(), 'Due');
    await shot(page, 'desktop-16-refills');
    await go(page, 'returns');
    const before = (await stateOf(page)).batches.find((b) => b.batchNo === 'CS-OLD').qtyRemaining;
    const batchId = String((await stateOf(page)).batches.find((b) => b.batchNo === 'CS-OLD').id);
    await page.locator('#return-form select').first().selectOption(batchId);
    assert.equal(await page.locator('#return-form [name=batchNo]').inputValue(), 'CS-OLD');
    await page.locator('#return-form [name=qty]').fill('4');
    await page.locator('#return-form [name=supplierName]').fill('Old Stock Ltd');
    await page.locator('#return-form button[type=submit]').click();
    await waitText(page.locator('#return-form .msg-ok'), 'Return of 4');
    await waitText(page.locator('.return-table tbody'), 'CS-OLD');
    assert.equal((await stateOf(page)).batches.find((b) => b.batchNo === 'CS-OLD').qtyRemaining, before - 4);
    await shot(page, 'desktop-17-returns');
  });

  await step('quarantine a batch with its reason, confirmed', page, async () => {
    await go(page, 'stock');
    const row = page.locator('.batch-table tr[data-batch="VC-01"]');
    await row.locator('[data-action=quarantine]').click();
    await row.locator('select[name=reason]').selectOption('DAMAGED');
    await row.locator('[data-action=quarantine-confirm]').click();
    await waitText(page.locator('.batch-table tr[data-batch="VC-01"] td').nth(6), 'Quarantined');
    assert.equal(await page.locator('.batch-table tr[data-batch="VC-01"]').getAttribute('data-state'), 'EXPIRED');
  });

  await step('system: this installation, with the phone address as a QR code drawn on the page', page, async () => {
    await go(page, 'system');
    const info = await page.evaluate(async () => (await fetch('/api/zarvik/info')).json());
    await waitText(page.locator('[data-machine-id]'), /^ZVM-[0-9A-F]{12}$/);
    assert.equal(await page.locator('[data-machine-id]').textContent(), info.machineId);
    await waitText(page.locator('[data-platform]'), 'linux64');
    await waitText(page.locator('[data-lan-url]'), info.lanPhoneURL);
    assert.equal(await page.locator('#system-tab-about').getAttribute('aria-selected'), 'true');
    // The code on screen reads back, with an independent decoder, as the address to open.
    const file = join(artifacts, 'system-phone-qr.png');
    await page.locator('#phone-card .qr-frame').screenshot({ path: file });
    const decoded = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    assert.equal(decoded, info.lanPhoneURL);
    await assertIconsResolve(page, 'system');
    assert.deepEqual(outsideRequests, [], 'requests to hosts other than the engine');
    await shot(page, 'desktop-19-system-about');
  });

  const SECRET = 'sk_live_UIMARKER_0123456789abcdef';
  const TOKEN = 'twilio-auth-UIMARKER-9876543210';
  const storedIntegrations = () => JSON.parse(readFileSync(join(engine.home, 'data', 'zarvik_integrations.json'), 'utf8'));
  // Saves one settings card and waits for the engine's answer to be shown.
  const saveCard = async (card) => {
    await card.locator('button[type=submit]').click();
    await card.locator('button[type=submit]:not([aria-busy])').waitFor();
    await card.locator('.msg-ok').waitFor();
  };

  await step('system: integration settings keep secrets masked and clear them only on purpose', page, async () => {
    await page.locator('#system-tab-integrations').click();
    const pay = page.locator('#integrations-payments');
    await pay.waitFor({ state: 'visible' });
    await pay.locator('[name=paystackPublicKey]').fill('pk_test_shop');
    await pay.locator('[name=paystackSecretKey]').fill(SECRET);
    await pay.locator('[name=paystackCurrency]').fill('usd');
    await saveCard(pay);
    await waitText(pay.locator('.msg-ok'), 'Saved the settings for Paystack payments');
    await waitText(pay.locator('[data-secret=paystackSecretKey] .secret-status'), 'Saved sk_li...cdef');
    assert.equal(await pay.locator('[name=paystackSecretKey]').inputValue(), '', 'the secret is not kept in the page');
    assert.equal(storedIntegrations().paystackSecretKey, SECRET);
    assert.equal(storedIntegrations().paystackCurrency, 'USD');

    // An SMS provider (set on Messages, linked from here): only its fields show; its secret survives a save that does not touch it.
    await page.locator('#integrations-messaging-link a').click();
    const sms = page.locator('#integrations-msg-sms');
    await sms.locator('[name=smsProvider]').selectOption('twilio');
    assert.ok(await sms.locator('[name=accountSid]').isVisible());
    assert.ok(!(await sms.locator('[name=username]').isVisible()), 'fields of other providers are hidden');
    await sms.locator('[name=accountSid]').fill('AC123');
    await sms.locator('[name=authToken]').fill(TOKEN);
    await sms.locator('[name=fromNumber]').fill('+254700000001');
    await saveCard(sms);
    await waitText(sms.locator('[data-secret=authToken] .secret-status'), 'Saved twili...3210');
    await sms.locator('[name=mspaceSenderId]').fill('PHARMA');
    await saveCard(sms);
    await waitText(sms.locator('[data-secret=authToken] .secret-status'), 'Saved twili...3210');
    assert.equal(storedIntegrations().smsProviderConfig.authToken, TOKEN);
    assert.equal(storedIntegrations().mspaceSenderId, 'PHARMA');
    await go(page, 'system');
    await page.locator('#system-tab-integrations').click();
    await saveCard(pay);
    await waitText(pay.locator('.msg-ok'), 'Saved the settings for Paystack payments');
    assert.equal(storedIntegrations().paystackSecretKey, SECRET, 'saving without typing keeps the secret');

    // Clearing is an explicit action, undone by pressing again, applied by the save.
    const clear = pay.locator('[data-secret=paystackSecretKey] [data-action=clear-secret]');
    await clear.click();
    await waitText(pay.locator('[data-secret=paystackSecretKey] .secret-status'), 'Will be cleared');
    await shot(page, 'desktop-20-system-integrations');
    await saveCard(pay);
    await waitText(pay.locator('[data-secret=paystackSecretKey] .secret-status'), 'Not set');
    assert.equal(storedIntegrations().paystackSecretKey, '');
    assert.equal(storedIntegrations().smsProviderConfig.authToken, TOKEN);

    // Typed secrets went out once each; no answer ever carried one back.
    const core = (s) => s.slice(5, -4);
    assert.equal(integrationRequests.filter((b) => b.includes(SECRET)).length, 1, 'the Paystack secret was sent once');
    assert.equal(integrationRequests.filter((b) => b.includes(TOKEN)).length, 1, 'the token was sent once');
    for (const body of suiteAnswers) {
      assert.ok(!body.includes(core(SECRET)) && !body.includes(core(TOKEN)), `an answer shows a secret: ${body.slice(0, 200)}`);
    }
    await assertIconsResolve(page, 'integrations');
  });

  await step('system: notifications with an unread badge that clears once they are seen', page, async () => {
    await go(page, 'dashboard');
    await page.evaluate(async () => {
      for (const body of ['Backup saved to the local folder.', 'Backup copied to the second folder.'])
        await fetch('/api/zarvik/notify', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ title: 'Backup', body, kind: 'backup' }) });
    });
    await page.locator('.topbar button[aria-label="Reload from the engine"]').click();
    await waitText(page.locator('.bell .nav-badge'), '2');
    assert.ok(await page.locator('.nav-link[data-screen=system] .nav-badge').isVisible());
    assert.equal(await page.locator('.nav-link[data-screen=system] .nav-badge').textContent(), '2');
    await page.locator('.bell').click();
    await page.locator('#system-notifications').waitFor({ state: 'visible' });
    await waitText(page.locator('#system-notifications .notice').first(), 'Backup copied to the second folder.');
    assert.equal(await page.locator('#system-notifications .notice.is-new').count(), 2);
    await page.waitForFunction(() => document.querySelector('.bell .nav-badge').hidden);
    assert.ok(!(await page.locator('.nav-link[data-screen=system] .nav-badge').isVisible()), 'seen: no badge');
    await shot(page, 'desktop-21-system-notifications');
    // Seen stays seen after the page is opened again.
    await page.reload();
    await page.locator('#screen-system').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#system-notifications .notice').length >= 2);
    assert.ok(await page.locator('.bell .nav-badge').isHidden());
    await page.locator('#system-notifications button:has-text("Send a test notification")').click();
    await waitText(page.locator('#system-notifications .msg-ok'), 'Notification logged');
    await waitText(page.locator('#system-notifications .notice').first(), 'Test notification');
    assert.equal(await page.locator('#system-notifications .notice').count(), 3);
  });

  await step('system: a support ticket waits while the service is down, refusals read plainly, and it is delivered later', page, async () => {
    await go(page, 'system');
    await page.locator('#system-tab-support').click();
    const form = page.locator('#support-form');
    await form.waitFor({ state: 'visible' });
    const send = async () => {
      await form.locator('button[type=submit]').click();
      await form.locator('button[type=submit]:not([aria-busy])').waitFor();
    };
    await send();
    await waitText(form.locator('.msg-error'), 'Please enter your name and describe how we can help.');
    await form.locator('[name=name]').fill('Grace Njeri');
    await form.locator('[name=message]').fill('The label printer cuts labels in half.');
    await send();
    await waitText(form.locator('.msg-error'), 'Please include your email or WhatsApp phone so we can reply.');
    assert.equal(fakeRequests('/api/suite/support-ticket').length, 0, 'a refused ticket is not sent');

    // The service is down: the ticket is kept here, waiting.
    await form.locator('[name=phone]').fill('+254 711 000 222');
    await send();
    await waitText(form.locator('.msg-ok'), /Saved on this computer as TCK-LOCAL-\d{6}/);
    const list = page.locator('#support-tickets');
    await waitText(list.locator('.notice').first(), 'Waiting to send');
    assert.equal(await list.locator('.notice[data-state=waiting]').count(), 1);
    assert.equal(await form.locator('[name=message]').inputValue(), '', 'the form is ready for the next request');
    const sent = JSON.parse(fakeRequests('/api/suite/support-ticket')[0].body);
    assert.equal(sent.name, 'Grace Njeri');
    assert.equal(sent.os, 'linux64');
    assert.match(sent.subject, /In-App Support Request$/);
    await shot(page, 'desktop-22-system-support-waiting');

    // Back up: the waiting ticket goes out with the next background pass.
    fake.ticketUp = true;
    await list.locator('button:has-text("Try sending now")').click();
    await waitText(list.locator('.msg'), 'All tickets are delivered.', 25000);
    assert.equal(await list.locator('.notice[data-state=delivered]').count(), 1);
    assert.ok(await list.locator('button:has-text("Try sending now")').isHidden());
    assert.equal(fakeRequests('/api/suite/support-ticket').length, 2);

    await form.locator('[name=email]').fill('grace@example.com');
    await form.locator('[name=subject]').fill('Labels');
    await form.locator('[name=message]').fill('Thank you, it prints now.');
    await send();
    await waitText(form.locator('.msg-ok'), 'Sent. Your ticket reference is SUP-2.');
    await waitText(list.locator('.notice').first(), 'Labels');
    assert.equal(await list.locator('.notice[data-state=delivered]').count(), 2);
    await assertIconsResolve(page, 'support');
    await shot(page, 'desktop-23-system-support');
  });

  const updateRequests = [];
  page.on('request', (req) => {
    if (req.url().endsWith('/api/zarvik/restart-update')) updateRequests.push(req.method());
  });

  await step('system: an update is checked, downloaded, verified, and applied by a confirmed restart', page, async () => {
    await page.locator('#system-tab-updates').click();
    const panel = page.locator('#update-panel');
    await panel.waitFor({ state: 'visible' });
    await waitText(panel.locator('[data-current-version]'), '1.2.0');
    await waitText(panel.locator('[data-update-status]'), 'Up to date');
    assert.ok(await panel.locator('button:has-text("Restart and apply")').isHidden());

    // The service offers this very program as 1.3.0, announced slowly enough to see the check.
    const offered = readFileSync(engine.program);
    fake.files.set('/files/apotrax-pos-1.3.0.bin', offered);
    fake.manifest = {
      latest_version: '1.3.0',
      release_notes: 'Faster reports.\nNew bag-label layout.',
      binary_update_url: `${fakeUrl}/files/apotrax-pos-1.3.0.bin`,
      binary_sha256: createHash('sha256').update(offered).digest('hex').toUpperCase(),
    };
    fake.manifestDelay = 1500;
    await panel.locator('button:has-text("Check for updates")').click();
    await waitText(panel.locator('.msg-ok'), 'Checking zarvik.example for latest updates in background...');
    await panel.locator('[data-update-status=checking]').waitFor({ timeout: 10000 });
    await waitText(panel.locator('[data-update-status]'), 'Checking for updates');
    await shot(page, 'desktop-24-system-update-checking');
    await panel.locator('[data-update-status=ready_to_restart]').waitFor({ timeout: 60000 });
    await waitText(panel.locator('[data-latest-version]'), '1.3.0');
    await waitText(panel.locator('.notes-text'), 'New bag-label layout.');
    fake.manifestDelay = 0;
    await shot(page, 'desktop-25-system-update-ready');

    // Asked first; cancelling sends nothing.
    await panel.locator('button:has-text("Restart and apply")').click();
    await waitText(panel.locator('.confirm-box'), 'install version 1.3.0');
    await panel.locator('.confirm-box button:has-text("Cancel")').click();
    assert.ok(await panel.locator('.confirm-box').isHidden());
    assert.deepEqual(updateRequests, []);

    // Confirmed: the engine stops, the script swaps the program and starts it on the same port,
    // and the page reloads once it answers again.
    fake.manifest = { latest_version: '1.2.0' };
    engineRestarting = true;
    await panel.locator('button:has-text("Restart and apply")').click();
    const reloaded = page.waitForEvent('load', { timeout: 60000 });
    await panel.locator('.confirm-box button:has-text("Restart now")').click();
    await waitText(panel.locator('.msg-ok'), 'Restarting to install the update');
    await reloaded;
    assert.deepEqual(updateRequests, ['POST']);
    // The page may reload as soon as the new program answers, before the
    // script's own check of the port has written its line.
    const logPath = join(engine.home, 'updates', 'apply_update.log');
    let log = '';
    for (let waited = 0; waited < 30000; waited += 200) {
      log = readFileSync(logPath, 'utf8');
      if (/the new program answers on port/.test(log)) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.match(log, /the new program answers on port/);
    const started = [...log.matchAll(/as process (\d+)/g)].map((m) => Number(m[1]));
    engine.restartedPid = started[started.length - 1];
    assert.ok(existsSync(`${engine.program}.bak`), 'the previous program is kept');
    await page.locator('#update-panel').waitFor({ state: 'visible' });
    await waitText(page.locator('#update-panel [data-update-status]'), 'Up to date', 15000);
    engineRestarting = false;
  });

  await step('a real uncaught display error is reported to the maker once', page, async () => {
    const reports = () => fakeRequests('/api/suite/error-report');
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) setTimeout(() => { throw new Error('ui-test display fault'); }, i * 20);
    });
    await page.locator('.toast-error').first().waitFor();
    await waitText(page.locator('.toast-error').first(), 'has been notified at support@zarvik.example');
    await page.waitForTimeout(500);
    assert.equal(reports().length, 1, 'the same fault is reported once');
    const report = JSON.parse(reports()[0].body);
    assert.equal(report.section, 'system');
    assert.equal(report.error_message, 'ui-test display fault');
    assert.match(report.url, /#\/system/);
    assert.match(report.user_agent, /Chrome/);
    assert.match(report.error_stack, /ui-test display fault/);
    // The faults were thrown on purpose; anything else still fails the step.
    consoleProblems = consoleProblems.filter((p) => !p.includes('ui-test display fault'));
  });

  await step('backups: password, run now, restore with a warning, at desktop and phone width', page, async () => {
    await go(page, 'backups');
    const screen = page.locator('#screen-backups');
    await waitText(screen.locator('#backup-last'), 'No backup yet');
    await waitText(screen.locator('[data-secret=passphrase] .secret-status'), 'Not set');

    // No password yet: the run says so.
    await screen.locator('#backup-run').click();
    await waitText(screen.locator('#backup-run-card .msg-error'), 'Enter a backup password of at least 4 characters.');

    // The password is set once and never shown again.
    await screen.locator('[name=passphrase]').fill('till-secret-ui');
    await screen.locator('#backup-settings [name=enabled]').setChecked(true);
    await screen.locator('#backup-settings [name=interval]').selectOption('weekly');
    await screen.locator('#backup-save').click();
    await waitText(screen.locator('#backup-settings .msg-ok'), 'Backup settings saved.');
    await waitText(screen.locator('[data-secret=passphrase] .secret-status'), 'Saved ********');
    assert.equal(await screen.locator('[name=passphrase]').inputValue(), '');
    await waitText(screen.locator('#backup-last'), 'Next automatic backup:');

    await screen.locator('#backup-run').click();
    await waitText(screen.locator('#backup-run-card .msg-ok'), 'Backup saved safely on this device');
    await waitText(screen.locator('#backup-last'), 'Saved');
    assert.equal(await screen.locator('#backup-copies tbody tr[data-file]').count(), 1);
    const before = (await stateOf(page)).kpis.saleCount;

    // A sale after the backup, then the restore takes it away again.
    await page.evaluate(async () => {
      const s = await (await fetch('/api/state')).json();
      const p = s.products.find((x) => x.availQty > 0 && !x.isControlled);
      const r = await fetch('/api/sale', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ items: [{ productId: p.id, qty: 1 }], paymentMode: 'Cash' }) });
      if (!r.ok) throw new Error(await r.text());
    });
    assert.equal((await stateOf(page)).kpis.saleCount, before + 1);
    await screen.locator('#backup-copies [data-action=restore]').first().click();
    const dialog = page.locator('#restore-dialog');
    await dialog.waitFor({ state: 'visible' });
    await waitText(dialog, 'replaces every record on this computer');
    await shot(page, 'desktop-26-backups-restore-warning', false);
    // The password is typed at every restore; the saved one is never used.
    await dialog.locator('#restore-confirm').click();
    await waitText(dialog.locator('.msg-error'), 'Enter the backup password');
    assert.equal((await stateOf(page)).kpis.saleCount, before + 1);
    await dialog.locator('[name=restorePassphrase]').fill('till-secret-ui');
    await dialog.locator('#restore-confirm').click();
    await waitText(dialog.locator('.msg-ok'), 'restored safely!');
    assert.equal((await stateOf(page)).kpis.saleCount, before);
    await dialog.locator('button:has-text("Done")').click();
    await shot(page, 'desktop-27-backups');

    // A file that is no backup is refused with its designed words and changes nothing.
    await screen.locator('#backup-file').setInputFiles({ name: 'holiday.zvkbkp', mimeType: 'application/octet-stream', buffer: Buffer.from('not a backup at all') });
    await screen.locator('#backup-upload').click();
    await dialog.waitFor({ state: 'visible' });
    await dialog.locator('[name=restorePassphrase]').fill('till-secret-ui');
    await dialog.locator('#restore-confirm').click();
    await waitText(dialog.locator('.msg-error'), 'This file is not a valid Zarvik backup copy.');
    assert.equal((await stateOf(page)).kpis.saleCount, before);
    await dialog.locator('button:has-text("Cancel")').click();
    await assertIconsResolve(page, 'backups');

    await page.setViewportSize(PHONE);
    await go(page, 'backups');
    await page.waitForTimeout(100);
    await assertNoSidewaysScroll(page, 'backups');
    await shot(page, 'phone-backups');
    await screen.locator('#backup-copies [data-action=restore]').first().click();
    await dialog.waitFor({ state: 'visible' });
    await assertNoSidewaysScroll(page, 'backups restore warning');
    const box = await dialog.boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width, `the warning fits the phone: ${JSON.stringify(box)}`);
    await shot(page, 'phone-backups-restore-warning', false);
    await dialog.locator('button:has-text("Cancel")').click();
    await page.setViewportSize(DESKTOP);
  });

  await step('messages: provider secrets stay masked, a bulk SMS is confirmed and logged, WhatsApp opens directly, at both widths', page, async () => {
    await go(page, 'messages');
    const sms = page.locator('#integrations-msg-sms');
    const MSPACE_KEY = 'mspace-UIMARKER-key-55667788';
    await sms.locator('[name=mspaceUsername]').fill('duka');
    await sms.locator('[name=mspaceSenderId]').fill('DUKA');
    await sms.locator('[name=mspaceApiKey]').fill(MSPACE_KEY);
    await saveCard(sms);
    await waitText(sms.locator('[data-secret=mspaceApiKey] .secret-status'), 'Saved mspac...7788');
    assert.equal(await sms.locator('[name=mspaceApiKey]').inputValue(), '', 'the secret is not kept in the page');
    assert.equal(storedIntegrations().mspaceApiKey, MSPACE_KEY);

    // The card's test send goes through what was saved.
    await sms.locator('[name="msg-sms-test-recipient"]').fill('0712 345 678');
    await sms.locator('[data-action=test-send]').click();
    await waitText(sms.locator('.test-send .msg-ok'), 'MSpace Bulk SMS v2 dispatched: 1/1 recipient(s) confirmed');

    const form = page.locator('#message-form');
    await form.locator('#message-route').selectOption('bulk-sms');
    await form.locator('#message-recipient').fill('0712 345 678, 0722 000 111');
    await form.locator('#message-text').fill('Your refill of Metformin is due on Friday.');
    await form.locator('#message-send').click();
    await waitText(form.locator('.msg-ok'), 'MSpace Bulk SMS v2 dispatched: 2/2 recipient(s) confirmed (status 111).');
    const sent = fakeRequests('/smsapi/v2/sendtext').at(-1);
    assert.deepEqual(JSON.parse(sent.body), { username: 'duka', senderId: 'DUKA', recipient: '0712 345 678, 0722 000 111',
      message: 'Your refill of Metformin is due on Friday.' });
    const firstRow = page.locator('#sms-log tbody tr').first();
    await waitText(firstRow, '2/2 message(s) accepted by MSpace v2');
    await waitText(firstRow, 'Sent (111)');

    // Direct WhatsApp makes no outside call: the page offers a chat link with the number and text.
    const before = fake.requests.length;
    await form.locator('#message-route').selectOption('whatsapp');
    await form.locator('#message-recipient').fill('0712 345 678');
    await form.locator('#message-send').click();
    const link = form.locator('[data-whatsapp-link]');
    await link.waitFor();
    assert.equal(await link.getAttribute('href'), `https://wa.me/254712345678?text=${encodeURIComponent('Your refill of Metformin is due on Friday.')}`);
    assert.deepEqual(fake.requests.slice(before).filter((r) => !r.path.startsWith('/api/suite/')), [], 'no outside call for direct WhatsApp');
    // A refusal of the engine reads plainly in place.
    await form.locator('#message-route').selectOption('email');
    await form.locator('#message-recipient').fill('client@example.com');
    await form.locator('#message-send').click();
    await waitText(form.locator('.msg-error'), 'E-mail is not set up: choose the e-mail provider and enter its details under Messages › Providers, E-mail.');

    for (const body of suiteAnswers) assert.ok(!body.includes(MSPACE_KEY.slice(5, -4)), `an answer shows a secret: ${body.slice(0, 200)}`);
    await assertIconsResolve(page, 'messages');
    await shot(page, 'desktop-30-messages');
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(150);
    await assertNoSidewaysScroll(page, 'messages at phone width');
    await shot(page, 'phone-30-messages');
    await page.setViewportSize(DESKTOP);
  });

  await step('devices: a scan lists the printers, the receipt printer is chosen, test page and drawer pulse reach it, at both widths', page, async () => {
    await go(page, 'devices');
    await waitText(page.locator('#device-printers'), 'No printers found');
    await page.locator('#device-scan').click();
    await waitText(page.locator('#device-printers'), 'Receipt_80');
    await waitText(page.locator('#device-modems'), 'No serial ports found');
    await waitText(page.locator('[data-modem-status]'), 'No modem is chosen for SMS yet');
    assert.equal(await page.locator('#device-printers tr').count(), 2);
    await waitText(page.locator('#device-printers tr:has-text("Office")'), 'System default');

    await page.locator('[data-use-printer="Receipt_80"]').click();
    await waitText(page.locator('[data-default-printer]'), 'Receipt_80');
    assert.equal(storedIntegrations().defaultPrinter, 'Receipt_80');
    assert.ok(await page.locator('[data-use-printer="Receipt_80"]').isDisabled());

    const card = page.locator('#device-printer-card');
    await page.locator('#device-test-print').click();
    await waitText(card.locator('.msg-ok'), 'Sent print job cleanly to Receipt_80.');
    for (let i = 0; i < 100 && !cups.printed('Receipt_80').toString('utf8').includes('Hardware printer communication verified!'); i += 1) await page.waitForTimeout(50);
    assert.ok(cups.printed('Receipt_80').toString('utf8').includes('Printer     : Receipt_80\r\n'), 'the test page reached the receipt queue');
    const before = cups.printed('Receipt_80').length;
    await page.locator('#device-open-drawer').click();
    await waitText(card.locator('.msg-ok'), 'Sent print job cleanly to Receipt_80.');
    for (let i = 0; i < 100 && cups.printed('Receipt_80').length < before + 5; i += 1) await page.waitForTimeout(50);
    assert.deepEqual([...cups.printed('Receipt_80').subarray(before)], [0x1b, 0x70, 0x00, 0x19, 0xfa], 'the drawer pulse, byte for byte');
    assert.equal(cups.printed('Office').length, 0, 'nothing went to the system default');

    await assertIconsResolve(page, 'devices');
    await shot(page, 'desktop-34-devices');
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(150);
    await assertNoSidewaysScroll(page, 'devices at phone width');
    await shot(page, 'phone-34-devices');
    await page.setViewportSize(DESKTOP);
  });

  await step('refill reminders: settings from Messages, remind now, no reminders and the recent list, at both widths', page, async () => {
    await go(page, 'messages');
    const card = page.locator('#integrations-refill-reminders');
    await card.locator('[name=refillRemindersEnabled]').check();
    await card.locator('[name=refillReminderChannel]').selectOption('mspace');
    await card.locator('[name=refillReminderDaysBefore]').selectOption('3');
    // A window that never opens is refused in plain words and nothing is saved.
    await card.locator('[name=refillReminderWindowStart]').selectOption('20');
    await card.locator('[name=refillReminderWindowEnd]').selectOption('6');
    await card.locator('button[type=submit]').click();
    await waitText(card.locator('.msg-error'), 'The reminder send window must start before it ends');
    assert.notEqual(storedIntegrations().refillRemindersEnabled, true);
    await card.locator('[name=refillReminderWindowStart]').selectOption('0');
    await card.locator('[name=refillReminderWindowEnd]').selectOption('23');
    await card.locator('#reminder-template').fill('Dear {patient}, {medicine} is due {date}. {outlet}');
    await saveCard(card);
    const saved = storedIntegrations();
    assert.deepEqual([saved.refillRemindersEnabled, saved.refillReminderChannel, saved.refillReminderDaysBefore, saved.refillReminderWindowStart, saved.refillReminderWindowEnd],
      [true, 'mspace', 3, 0, 23]);

    await go(page, 'refills');
    const f = page.locator('#refill-form');
    await f.locator('[name=patientName]').fill('Amina Hassan');
    await f.locator('[name=phone]').fill('0712 345 678');
    await f.locator('[name=medicineName]').fill('Amlodipine 5mg');
    await f.locator('[name=nextRefillDate]').fill(isoDate(2));
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'Saved the refill record of Amina Hassan');
    const row = page.locator('.refill-table tbody tr', { hasText: 'Amina Hassan' });
    await waitText(row.locator('[data-reminded]'), 'Not reminded yet');
    // A patient without a phone cannot be reminded.
    assert.equal(await page.locator('.refill-table tbody tr', { hasText: 'Grace Njeri' }).locator('[data-action=remind]').isDisabled(), true);

    const before = fakeRequests('/smsapi/v2/sendtext').length;
    await row.locator('[data-action=remind]').click();
    await waitText(page.locator('#toasts'), 'Reminder sent to Amina Hassan.');
    await waitText(row.locator('[data-reminded]'), 'Last reminded ');
    const texted = JSON.parse(fakeRequests('/smsapi/v2/sendtext').slice(before)[0].body);
    assert.equal(texted.recipient, '+254712345678');
    assert.match(texted.message, /^Dear Amina Hassan, Amlodipine 5mg is due \d{1,2} [A-Z][a-z]{2} \d{4}\. /);
    const recent = page.locator('#refill-reminders tbody tr').first();
    await waitText(recent, 'Amina Hassan');
    assert.equal(await recent.locator('.badge').textContent(), 'sent');
    await waitText(page.locator('#reminder-state'), 'Automatic reminders are on: MSpace SMS, 3 days before the due date');

    // "No reminders": marked, and "remind now" is no longer offered.
    await row.locator('[data-action=opt-out]').click();
    await waitText(row.locator('[data-reminded] .badge'), 'No reminders');
    assert.equal(await row.locator('[data-action=opt-out]').getAttribute('aria-pressed'), 'true');
    assert.equal(await row.locator('[data-action=remind]').isDisabled(), true);
    // A run now sends nothing more: the one due patient is marked, the others have no phone.
    await page.locator('#reminders-run').click();
    // (Outside the window, in the last hour of the day, it says so instead.)
    await waitText(page.locator('#refill-reminders .msg-ok'), /Refill reminders: 0 sent, 2 skipped, 0 failed\.|Outside the reminder send window/);
    assert.equal(fakeRequests('/smsapi/v2/sendtext').length, before + 1);

    await assertIconsResolve(page, 'refills');
    await shot(page, 'desktop-30b-refill-reminders');
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(150);
    await assertNoSidewaysScroll(page, 'refills at phone width');
    await shot(page, 'phone-30b-refill-reminders');
    await go(page, 'messages');
    await assertNoSidewaysScroll(page, 'messages with the reminder settings at phone width');
    await page.setViewportSize(DESKTOP);
  });

  await step('counter: an M-Pesa prompt is watched until Paystack confirms it, its reference fills the sale and pays one sale only', page, async () => {
    await page.evaluate(async () => {
      const r = await fetch('/api/zarvik/integrations', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paystackSecretKey: 'sk_test_UIMARKER_pay_0011223344', paystackCurrency: 'KES', paypalClientId: 'client-1', paypalClientSecret: 'paypal-UIMARKER-secret-99' }) });
      if (!r.ok) throw new Error(`settings not saved: ${r.status}`);
    });
    let paid = false;
    gateways.paystackVerify = (reference) => (paid
      ? { status: true, data: { status: 'success', reference, amount: 35000, gateway_response: 'Approved' } }
      : { status: true, data: { status: 'ongoing' } });
    await go(page, 'counter');
    await addToCart(page, 'amox');
    await waitText(page.locator('[data-cart-total]'), 'KES 350.00');
    await page.locator('.mode[data-mode="M-Pesa Till"]').click();
    await page.locator('#pay-collect summary').click();
    await page.locator('#mpesa-phone').fill('0712 345 678');
    await page.locator('#mpesa-prompt').click();
    const status = page.locator('#pay-collect .pay-status');
    await waitText(status, 'M-Pesa STK prompt sent to customer (+254712345678). Watching for confirmation...');
    assert.equal(await status.getAttribute('data-state'), 'waiting');
    const charge = JSON.parse(fakeRequests('/charge').at(-1).body);
    assert.equal(charge.amount, 35000);
    assert.equal(charge.currency, 'KES');
    assert.deepEqual(charge.mobile_money, { phone: '+254712345678', provider: 'mpesa' });
    assert.match(charge.reference, /^MERCH_\d{14}_\d{3}$/);
    assert.equal(await page.locator('[name=refCode]').inputValue(), '', 'no reference before the gateway confirms');
    await shot(page, 'desktop-31-counter-mpesa-waiting');
    await page.setViewportSize(PHONE);
    await assertNoSidewaysScroll(page, 'counter payment at phone width');
    await page.locator('#pay-collect').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifacts, 'phone-31-counter-mpesa-waiting.png') });
    await page.setViewportSize(DESKTOP);

    paid = true;
    await page.waitForFunction(() => document.querySelector('#pay-collect .pay-status')?.dataset.state === 'verified', null, { timeout: 15000 });
    await waitText(status, `Paid KES 350.00. Reference ${charge.reference}.`);
    assert.equal(await page.locator('[name=refCode]').inputValue(), charge.reference);
    await shot(page, 'desktop-32-counter-mpesa-verified');
    await completeSale(page);
    await page.locator('dialog.docview[open]').waitFor();
    // The sale's 80 mm receipt goes to the receipt printer chosen on the Devices screen.
    const receiptNo = (await page.locator('dialog.docview[open] [data-receipt-no]').textContent()).trim();
    const printedBefore = cups.printed('Receipt_80').length;
    await page.locator('dialog.docview [data-action=print-receipt]').click();
    for (let i = 0; i < 100 && cups.printed('Receipt_80').length === printedBefore; i += 1) await page.waitForTimeout(50);
    const receipt = cups.printed('Receipt_80').subarray(printedBefore).toString('utf8');
    assert.ok(receiptNo && receipt.includes(receiptNo), `the receipt printer got the sale's receipt ${receiptNo}: ${receipt.slice(0, 200)}`);
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(150);
    await shot(page, 'phone-32-counter-receipt-printer', false);
    await page.setViewportSize(DESKTOP);
    await page.locator('dialog.docview button:has-text("Done")').click();
    assert.equal(await status.textContent(), '', 'a new cart starts with nothing watched');

    // The verified reference cannot pay a second sale.
    await addToCart(page, 'amox');
    await page.locator('[name=refCode]').fill(charge.reference);
    await completeSale(page);
    await waitText(page.locator('.pay-card .msg-error'), `DUPLICATE PAYMENT BLOCKED: Reference "${charge.reference}"`);
    await page.locator('#screen-counter [data-mode="Cash"]').click();
    await page.locator('[name=refCode]').fill('');
  });

  await step('counter: card and PayPal links are watched; a declined payment reads as text and PayPal is captured once', page, async () => {
    await page.locator('.mode[data-mode="Card"]').click();
    const status = page.locator('#pay-collect .pay-status');
    gateways.paystackVerify = () => ({ status: true, data: { status: 'failed', amount: 35000, gateway_response: '<b>Declined</b> by bank' } });
    if (!(await page.locator('#pay-collect').evaluate((d) => d.open))) await page.locator('#pay-collect summary').click();
    await page.locator('#card-checkout').click();
    await waitText(status, 'Paystack checkout link ready');
    assert.equal(await status.locator('[data-checkout-link]').getAttribute('href'), `${fakeUrl}/checkout/pay`);
    assert.equal(JSON.parse(fakeRequests('/transaction/initialize').at(-1).body).amount, 35000);
    await page.waitForFunction(() => document.querySelector('#pay-collect .pay-status')?.dataset.state === 'failed', null, { timeout: 15000 });
    await waitText(status, 'The payment was not completed (failed: <b>Declined</b> by bank)');
    assert.equal(await status.locator('b').count(), 0, 'the gateway text is shown as text');
    assert.equal(await page.locator('[name=refCode]').inputValue(), '');

    gateways.paypalOrder = 'CREATED';
    gateways.captures = 0;
    await page.locator('#paypal-usd').fill('4.5');
    await page.locator('#paypal-link').click();
    await waitText(status, 'PayPal checkout ready ($4.50 USD)');
    assert.equal(await status.locator('[data-checkout-link]').getAttribute('href'), `${fakeUrl}/approve/ORDER-1`);
    assert.equal(JSON.parse(fakeRequests('/v2/checkout/orders').at(-1).body).purchase_units[0].amount.value, '4.50');
    await shot(page, 'desktop-33-counter-paypal-waiting');
    gateways.paypalOrder = 'APPROVED';
    await page.waitForFunction(() => document.querySelector('#pay-collect .pay-status')?.dataset.state === 'verified', null, { timeout: 15000 });
    assert.equal(await page.locator('[name=refCode]').inputValue(), 'ORDER-1');
    assert.equal(gateways.captures, 1);
    await page.locator('#screen-counter .btn:has-text("Clear")').click();
  });

  await step('customers & business: add, search, edit, delete and the business details, at desktop and phone width', page, async () => {
    await go(page, 'customers');
    const screen = page.locator('#screen-customers');
    await waitText(screen.locator('.customer-table tbody'), 'No customers saved yet');
    const form = screen.locator('#customer-form');

    // A blank name is caught before anything is sent.
    await form.locator('button[type=submit]').click();
    await waitText(form.locator('.msg-error'), 'Enter customer name.');

    const add = async (c) => {
      await form.locator('[data-action=new-customer]').click();
      for (const [name, value] of Object.entries(c)) await form.locator(`[name=${name}]`).fill(value);
      await form.locator('button[type=submit]').click();
      await waitText(form.locator('.msg-ok'), 'Customer saved for instant recall!');
    };
    await add({ name: ' Jane Doe ', phone: '0700 000 001', kraPin: 'a123x', nfcTag: '04a1b2', notes: 'Prefers SMS' });
    await add({ name: 'Otieno Brian', phone: '0722 333 444', email: 'brian@example.com' });
    const rows = screen.locator('.customer-table tbody tr[data-customer]');
    assert.equal(await rows.count(), 2);
    await waitText(rows.first(), 'Otieno Brian');
    await waitText(screen.locator('.customer-table tbody'), 'A123X');

    // Search narrows the list by any part of a record.
    await screen.locator('#customer-search').fill('04A1');
    assert.equal(await rows.count(), 1);
    await waitText(rows.first(), 'Jane Doe');
    await screen.locator('#customer-search').fill('nobody here');
    await waitText(screen.locator('.customer-table tbody'), 'No customer matches the search.');
    await screen.locator('#customer-search').fill('');

    // Edit keeps the id: one entry, moved to the top, with the new phone.
    await screen.locator('.customer-table tr:has-text("Jane Doe") [data-action=edit]').click();
    assert.match(await form.locator('[name=id]').inputValue(), /^CUST-\d{17}$/);
    await form.locator('[name=phone]').fill('0711 999 888');
    await form.locator('button[type=submit]').click();
    await waitText(form.locator('.msg-ok'), 'Customer saved');
    assert.equal(await rows.count(), 2);
    await waitText(rows.first(), '0711 999 888');
    const stored = await page.evaluate(async () => (await (await fetch('/api/zarvik/customers')).json()).customers);
    assert.deepEqual(stored.map((c) => [c.name, c.phone, c.kraPin]), [['Jane Doe', '0711 999 888', 'A123X'], ['Otieno Brian', '0722 333 444', '']]);

    // Delete asks in the row first; Keep leaves the customer.
    const brian = screen.locator('.customer-table tr:has-text("Otieno Brian")');
    await brian.locator('[data-action=delete]').click();
    await brian.locator('[data-action=keep]').click();
    assert.equal(await rows.count(), 2);
    await brian.locator('[data-action=delete]').click();
    await brian.locator('[data-action=confirm-delete]').click();
    await page.waitForFunction(() => document.querySelectorAll('#screen-customers .customer-table tr[data-customer]').length === 1);

    // Business details are edited with the outlet settings, on one screen; a member another page
    // saved is kept as it is, and the outlet's name is the one every document prints.
    await page.evaluate(async () => fetch('/api/zarvik/business-profile', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ branchCode: 'B-07' }) }));
    await go(page, 'settings');
    const details = page.locator('#settings-form');
    await details.locator('[name=vatNumber]').fill('0123456V');
    await details.locator('button[type=submit]').click();
    await waitText(details.locator('.msg-ok'), 'Settings saved.');
    const info = await page.evaluate(async () => (await (await fetch('/api/zarvik/info')).json()).businessProfile);
    assert.equal(info.vatNumber, '0123456V');
    assert.equal(info.branchCode, 'B-07');
    assert.equal(info.businessName, (await stateOf(page)).settings.outletName);
    await go(page, 'customers');
    await assertIconsResolve(page, 'customers');
    await shot(page, 'desktop-customers');

    await page.setViewportSize(PHONE);
    await page.waitForTimeout(100);
    await assertNoSidewaysScroll(page, 'customers');
    await shot(page, 'phone-customers');
    await screen.locator('.customer-table tr:has-text("Jane Doe") [data-action=edit]').click();
    await waitText(form.locator('.card-title'), 'Edit Jane Doe');
    await page.setViewportSize(DESKTOP);
  });

  await step('team sync: the phone address, a refused password in plain words, sync now with what it merged, the automatic switch', page, async () => {
    fake.room.queue = [
      { method: 'POST', path: '/api/zarvik/customers', body: { name: 'Mobile Mary', phone: '0799 000 111' } },
      { method: 'POST', path: '/api/zarvik/integrations', body: { cloudSyncEnabled: true } },
    ];
    await go(page, 'sync');
    const screen = page.locator('#screen-sync');
    const lan = await page.evaluate(async () => (await (await fetch('/api/zarvik/sync/ping')).json()).lanPhoneURL);
    await waitText(screen.locator('[data-sync-lan-url]'), lan);
    assert.equal(await screen.locator('#sync-phone-card svg.qr').count(), 1, 'the phone address as a QR code');
    await waitText(screen.locator('[data-last-sync]'), 'Not synced yet.');

    const form = screen.locator('#sync-form');
    // Too short: said on the page, nothing sent.
    await form.locator('[name=syncRoomCode]').fill('ab');
    await form.locator('[data-action=sync-now]').click();
    await waitText(form.locator('.msg-error'), 'at least 4 characters each');
    assert.equal(fakeRequests('/api/suite/apotrax-pos/cloud-sync/push').length, 0);

    // The room refuses a wrong password; its own words are shown.
    await form.locator('[name=syncRoomCode]').fill('mji-team');
    await form.locator('[name=syncPasskey]').fill('wrong-pass');
    await form.locator('[data-action=sync-now]').click();
    await waitText(form.locator('.msg-error'), 'Wrong Team Sync Code or Password.');
    await waitText(screen.locator('[data-last-sync]'), 'Not synced yet.');

    await form.locator('[name=syncPasskey]').fill('team-pass');
    await form.locator('[data-action=sync-now]').click();
    await waitText(form.locator('[data-sync-result]'), 'Cloud Sync completed (1 mobile action(s) merged).');
    await waitText(form.locator('[data-sync-result] .sync-skipped'), '/api/zarvik/integrations');
    await waitText(screen.locator('[data-last-sync]'), /Last synced \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\./);
    await waitText(form.locator('.secret-status'), 'Password saved');
    assert.equal(await form.locator('[name=syncPasskey]').inputValue(), '', 'the password is not kept on the page');
    const pushes = fakeRequests('/api/suite/apotrax-pos/cloud-sync/push').map((r) => JSON.parse(r.body));
    assert.deepEqual(pushes.slice(-2).map((p) => [p.room_code, p.consume_queue]), [['MJI-TEAM', true], ['MJI-TEAM', false]]);
    const customers = await page.evaluate(async () => (await (await fetch('/api/zarvik/customers')).json()).customers);
    assert.equal(customers[0].name, 'Mobile Mary', 'the queued customer was merged');
    let summary = await page.evaluate(async () => (await (await fetch('/api/zarvik/info')).json()).integrations);
    assert.equal(summary.cloudSyncEnabled, false, 'the queued settings change was not applied');

    // The automatic switch is saved with the code; the password stays stored.
    await form.locator('[name=cloudSyncEnabled]').check();
    await form.locator('button[type=submit]').click();
    await waitText(form.locator('.msg-ok'), 'Team sync settings saved.');
    summary = await page.evaluate(async () => (await (await fetch('/api/zarvik/info')).json()).integrations);
    assert.equal(summary.cloudSyncEnabled, true);
    assert.equal(summary.syncRoomCode, 'MJI-TEAM');
    assert.equal(summary.syncPasskeyConfigured, true);
    await assertIconsResolve(page, 'sync');
    await shot(page, 'desktop-team-sync');

    await page.setViewportSize(PHONE);
    await page.waitForTimeout(100);
    await assertNoSidewaysScroll(page, 'team sync');
    await shot(page, 'phone-team-sync');
    await page.setViewportSize(DESKTOP);
    // Switched off again, so later steps see no background pushes.
    await form.locator('[name=cloudSyncEnabled]').uncheck();
    await form.locator('button[type=submit]').click();
    await waitText(form.locator('.msg-ok'), 'Team sync settings saved.');
  });

  await step('phone size: every screen fits 390 px without sideways scrolling', page, async () => {
    await page.setViewportSize(PHONE);
    const screens = ['dashboard', 'counter', 'catalogue', 'stock', 'sales', 'refills', 'returns', 'import', 'reports', 'messages', 'customers', 'devices', 'settings', 'backups', 'sync', 'staff', 'system'];
    let n = 1;
    for (const id of screens) {
      await go(page, id);
      if (id === 'system') {
        for (const tab of ['about', 'integrations', 'notifications', 'support', 'updates']) {
          await page.locator(`#system-tab-${tab}`).click();
          await page.locator(`#system-${tab}`).waitFor({ state: 'visible' });
          await assertNoSidewaysScroll(page, `system ${tab}`);
          await assertIconsResolve(page, `system ${tab}`);
          await shot(page, `phone-system-${tab}`);
        }
      }
      if (id === 'counter') await addToCart(page, 'amox');
      if (id === 'reports') await page.locator('.report-preview .doc-html').waitFor();
      if (id === 'import') {
        // Skipped rows and their reasons fit the phone screen too.
        const csv = ['PH-OK,Phone Row,General,Pack,12,EXEMPT,NO,,',
          'PH-BAD,Bad Expiry On Phone,General,Pack,12,EXEMPT,NO,PB1,2030.12.31,1,5', 'short,row'].join('\n');
        await page.locator('#stock-file').setInputFiles({ name: 'phone.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
        await page.locator('#screen-import button:has-text("Import 3 rows")').click();
        await waitText(page.locator('#screen-import section:has(#stock-file) .msg-ok'), 'Imported 1 row');
        await waitText(page.locator('#screen-import .skip-report h3'), '2 rows not imported');
        assert.deepEqual(await skippedRows(page), [
          ['Line 2', 'Expiry date "2030.12.31" is not a date this import reads: write YYYY-MM-DD, DD/MM/YYYY or DD-MM-YYYY.'],
          ['Line 3', 'Only 2 columns; a row needs at least 9 (SKU to ExpiryYYYY-MM-DD).']]);
        const box = await page.locator('#screen-import .skip-report').boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= PHONE.width, `skipped rows fit the screen: ${JSON.stringify(box)}`);
      }
      await page.waitForTimeout(100);
      await assertNoSidewaysScroll(page, id);
      await assertIconsResolve(page, id);
      await shot(page, `phone-${String(n++).padStart(2, '0')}-${id}`);
    }
    const small = await page.evaluate(() => Array.from(document.querySelectorAll('#screen-counter button:not([hidden]), .topbar button'))
      .filter((b) => b.offsetParent && b.getBoundingClientRect().height < 36).map((b) => b.textContent.trim() || b.getAttribute('aria-label')));
    assert.deepEqual(small, [], 'touch-sized controls on the counter');
    await page.locator('.nav-toggle').click();
    await page.locator('.sidenav').evaluate((el) => new Promise((r) => setTimeout(r, 300)));
    await shot(page, 'phone-12-menu', false);
    await page.locator('.nav-link[data-screen=sales]').click();
    await page.locator(`.sales-table tr[data-receipt="${firstReceipt}"] [data-action=reprint]`).click();
    await page.locator('dialog.docview[open]').waitFor();
    await shot(page, 'phone-13-receipt', false);
    await page.locator('dialog.docview .tab[data-doc=thermal]').click();
    await shot(page, 'phone-14-thermal', false);
    await page.locator('dialog.docview button:has-text("Done")').click();
    await page.setViewportSize(DESKTOP);
  });

  await step('a clear line when the engine cannot be reached', page, async () => {
    engineStopped = true;
    await engine.stop();
    await page.locator('.topbar button[aria-label="Reload from the engine"]').click();
    await page.locator('#offline-line').waitFor({ state: 'visible' });
    await waitText(page.locator('#offline-line'), 'cannot be reached');
    await shot(page, 'desktop-18-engine-offline', false);
  });
} finally {
  await context.close().catch(() => {});
  await engine.stop().catch(() => {});
  await cups.stop();
  fakeServer.closeAllConnections?.();
  fakeServer.close();
  rmSync(profile, { recursive: true, force: true });
  if (!process.env.APOTRAX_KEEP_HOME) rmSync(engine.home, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
writeFileSync(join(artifacts, 'results.json'), JSON.stringify(results.map(({ name, ok, error }) => ({ name, ok, error: error ? String(error.stack || error) : undefined })), null, 2));
console.log(`\n${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
