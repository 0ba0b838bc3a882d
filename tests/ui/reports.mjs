#!/usr/bin/env node
// Browser tests of the day's figures and the reports against the real engine.
//
//   node tests/ui/reports.mjs <path of the apotrax-pos executable>
//
// A few sales in several payment modes and a refund are made through the API; then the dashboard
// shows today's takings by payment mode and its two charts at desktop and phone widths (no console
// error, no CSP violation, no sideways scrolling on the phone), the Reports screen shows the closing
// report of a chosen day, refuses a backwards range in plain words, and the exports are downloaded
// one file at a time and as one zip archive (checked with unzip). Screenshots go to
// test-artifacts/ui-reports/.
import { chromium } from 'playwright-core';
import { startEngine } from './engine.mjs';
import { makeSteps } from './steps.mjs';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/reports.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-reports');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'reports');
const { home, child, url } = engine;

async function engineJson(method, path, body, headers = {}) {
  const res = await fetch(new URL(path, url), {
    method, headers: { 'Content-Type': 'application/json', ...headers }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Today's sales: cash 2 x 50, M-Pesa 1 x 120, card 3 x 50; one cash unit refunded.
const pcm = await engineJson('POST', '/api/product', {
  skuCode: 'PCM-500', productName: 'Paracetamol 500mg', sellPriceKES: 50, initQty: 200, initBatchNo: 'P1', initExpiryDate: '2031-01-31',
});
const amx = await engineJson('POST', '/api/product', {
  skuCode: 'AMX-250', productName: 'Amoxicillin 250mg', sellPriceKES: 120, initQty: 50, initBatchNo: 'A1', initExpiryDate: '2031-06-30',
});
assert.equal(pcm.status, 200, JSON.stringify(pcm.body));
assert.equal(amx.status, 200, JSON.stringify(amx.body));
const sales = [
  [pcm.body.productId, 2, 'Cash', ''],
  [amx.body.productId, 1, 'M-Pesa', 'QAB1234567'],
  [pcm.body.productId, 3, 'Card', 'SLIP-778'],
];
let firstReceipt = '';
for (const [productId, qty, paymentMode, refCode] of sales) {
  const sale = await engineJson('POST', '/api/sale', { items: [{ productId, qty }], paymentMode, refCode });
  assert.equal(sale.status, 200, JSON.stringify(sale.body));
  firstReceipt ||= sale.body.receiptNo;
}
const refund = await engineJson('POST', '/api/refund',
  { receiptNo: firstReceipt, lines: [{ productId: pcm.body.productId, qty: 1 }], reason: 'changed mind', refundMode: 'Cash' },
  { 'Idempotency-Key': 'ui-refund-1' });
assert.equal(refund.status, 200, JSON.stringify(refund.body));

// ---- steps -------------------------------------------------------------------------------------

const { watchConsole, step, finish } = makeSteps(artifacts);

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

const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });

// The dashboard with both charts drawn and today's lines by mode.
async function checkDashboard(page, width) {
  await page.goto(`${url}#/dashboard`);
  await page.locator('#screen-dashboard').waitFor({ state: 'visible' });
  await page.locator('#chart-takings[data-drawn]').waitFor({ state: 'attached' });
  await page.locator('#chart-expiry[data-drawn]').waitFor({ state: 'attached' });
  await waitText(page.locator('.mode-table tbody'), 'Card');
  const lines = await page.locator('.mode-table tbody tr').evaluateAll((rows) => rows.map((r) => [r.dataset.mode, r.cells[2].textContent, r.cells[3].textContent]));
  const byMode = Object.fromEntries(lines.map(([mode, refunds, net]) => [mode, { refunds, net }]));
  assert.match(byMode.Cash.net, /50\.00/, JSON.stringify(lines));
  assert.match(byMode.Cash.refunds, /50\.00/, JSON.stringify(lines));
  assert.match(byMode['M-Pesa'].net, /120\.00/, JSON.stringify(lines));
  assert.match(byMode.Card.net, /150\.00/, JSON.stringify(lines));
  await waitText(page.locator('[data-total="todayNet"]'), '320.00');
  await waitText(page.locator('[data-kpi="today-totalRevenueKES"]'), '370.00');
  await waitText(page.locator('[data-kpi="today-saleCount"]'), '3');
  for (const id of ['#chart-takings', '#chart-expiry']) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.width > 200 && box.width <= width && box.height >= 200, `${id} is drawn at a readable size: ${JSON.stringify(box)}`);
  }
  const table = await page.locator('.mode-table').evaluate((t) => [t.scrollWidth, t.parentElement.clientWidth]);
  assert.ok(table[0] <= table[1], `the mode lines fit their card: ${table}`);
  const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(scroll <= width, `no sideways scroll: ${scroll}px at ${width}px`);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

try {
  const desk = await browser.newContext({ viewport: DESKTOP, acceptDownloads: true });
  const page = await desk.newPage();
  await watchConsole(page, { csp: true });

  await step('dashboard at 1366x768: today by payment mode and both charts, no console error or CSP violation', page, async () => {
    await checkDashboard(page, DESKTOP.width);
    await shot(page, 'desk-01-dashboard');
  });

  await step('reports: the closing report of a chosen day, and a backwards range refused in plain words', page, async () => {
    await page.goto(`${url}#/reports`);
    const doc = page.locator('#screen-reports .doc-html');
    await waitText(doc, 'GRAND TOTAL VERIFIED SALES (3 Receipts)');
    const today = await page.locator('#report-date').inputValue();
    assert.match(today, /^\d{4}-\d{2}-\d{2}$/);
    await page.locator('#report-date').fill('2026-01-02');
    await page.locator('#report-show').click();
    await waitText(doc, 'GRAND TOTAL VERIFIED SALES (0 Receipts)');
    await waitText(doc, 'CLS-20260102');
    await page.locator('#report-date').fill(today);
    await page.locator('#report-show').click();
    await waitText(doc, 'GRAND TOTAL VERIFIED SALES (3 Receipts)');
    await waitText(doc, 'NET TAKINGS (1 Refunds)');
    await shot(page, 'desk-02-closing');
    await page.locator('#report-range').check();
    await page.locator('#report-from').fill('2026-03-05');
    await page.locator('#report-to').fill('2026-03-01');
    await page.locator('#report-show').click();
    await waitText(page.locator('#screen-reports .msg-error'), 'The start date 2026-03-05 is after the end date 2026-03-01.');
    await page.locator('#report-range').uncheck();
  });

  await step('exports: one file and the whole zip archive downloaded to this device, no server path shown', page, async () => {
    const [csv] = await Promise.all([page.waitForEvent('download'), page.locator('button[data-file="dispensing_sales_audit.csv"]').click()]);
    assert.equal(csv.suggestedFilename(), 'dispensing_sales_audit.csv');
    const csvPath = join(artifacts, 'downloaded.csv');
    await csv.saveAs(csvPath);
    const text = readFileSync(csvPath, 'utf8');
    assert.ok(text.startsWith('ReceiptNo,Date,'), text.slice(0, 80));
    assert.ok(text.includes(firstReceipt));
    const [zip] = await Promise.all([page.waitForEvent('download'), page.locator('#export-archive').click()]);
    assert.match(zip.suggestedFilename(), /^apotrax_reports_\d{8}\.zip$/);
    const zipPath = join(artifacts, 'downloaded.zip');
    await zip.saveAs(zipPath);
    const listing = execFileSync('unzip', ['-t', zipPath]).toString();
    for (const name of ['1_closing_sales_vat_signoff.html', '3_controlled_drugs_register.html', 'dispensing_sales_audit.csv']) {
      assert.ok(listing.includes(name), listing);
    }
    await waitText(page.locator('#screen-reports .msg-ok'), 'downloaded');
    const pageText = await page.locator('body').textContent();
    assert.ok(!pageText.includes(home), 'the server folder is never shown');
    await shot(page, 'desk-03-exports');
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true, acceptDownloads: true });
  const phone = await phoneContext.newPage();
  await watchConsole(phone, { csp: true });
  await step('dashboard at 390x844: the same figures and charts, readable without sideways scrolling', phone, async () => {
    await checkDashboard(phone, PHONE.width);
    await phone.locator('#chart-takings').scrollIntoViewIfNeeded();
    await phone.screenshot({ path: join(artifacts, 'phone-01-charts.png') });
    await shot(phone, 'phone-02-dashboard-full');
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
