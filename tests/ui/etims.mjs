#!/usr/bin/env node
// KRA eTIMS in the browser against the fake tax authority (tests/etims/fake_kra).
//
//   node tests/ui/etims.mjs <apotrax-pos executable> <fake_kra executable>
//
// The eTIMS tab is filled in and connected; a sale is signed by the fake and its reprinted receipt
// shows the control data and a QR code that zbarimg reads back as exactly that invoice's
// verification address (the official receipt's and the roll receipt's). With the fake frozen, a
// sale's receipt says the tax invoice is pending and "Reprint when signed" brings the signed one
// once the fake answers again. The product screen's KRA mapping is edited and the closing report
// lists the day's invoices. Desktop 1366x768 and phone 390x844; screenshots in
// test-artifacts/ui-etims/.
import { chromium } from 'playwright-core';
import { startEngine } from './engine.mjs';
import { makeSteps } from './steps.mjs';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, existsSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const [exe, fakeExe] = process.argv.slice(2);
if (!exe || !existsSync(exe) || !fakeExe || !existsSync(fakeExe)) {
  console.error('usage: node tests/ui/etims.mjs <apotrax-pos executable> <fake_kra executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-etims');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// ---- the fake tax authority and the engine pointed at it ---------------------------------------

const fake = spawn(fakeExe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
const fakeOut = await new Promise((resolveOut, reject) => {
  let text = '';
  const timer = setTimeout(() => reject(new Error(`the fake KRA printed nothing usable: ${text}`)), 10000);
  fake.stdout.on('data', (chunk) => {
    text += chunk.toString();
    if (/\nPIN .*\n/.test(text)) {
      clearTimeout(timer);
      resolveOut(text);
    }
  });
  fake.on('exit', (code) => reject(new Error(`the fake KRA exited with ${code}`)));
});
const [endpointsLine, credentialsLine] = fakeOut.split('\n');
const creds = /PIN (\S+), branch (\S+), serial (\S+), consumer key (\S+), secret (\S+)/.exec(credentialsLine);
assert.ok(creds, credentialsLine);
const [, PIN, BRANCH, SERIAL, KEY, SECRET] = creds;
const scratch = mkdtempSync(join(tmpdir(), 'apotrax-etims-ui-'));
const endpointsFile = join(scratch, 'endpoints.json');
writeFileSync(endpointsFile, endpointsLine);

const engine = await startEngine(exe, 'etims', { ZARVIK_ENDPOINTS: endpointsFile });
const { home, child, url } = engine;

async function engineJson(method, path, body) {
  const res = await fetch(new URL(path, url), {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

async function until(what, check, timeout = 20000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const syrup = await engineJson('POST', '/api/product', {
  skuCode: 'SYR-100', productName: 'Cough syrup 100ml', unitLabel: 'Bottle', sellPriceKES: 580, taxMode: 'VAT16',
  initQty: 100, initBatchNo: 'S1', initExpiryDate: '2031-01-31',
});
assert.equal(syrup.status, 200, JSON.stringify(syrup.body));
const syrupId = syrup.body.productId;

// ---- browser helpers ---------------------------------------------------------------------------

const { watchConsole, step, finish } = makeSteps(artifacts);

async function waitText(locator, expected, timeout = 10000) {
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

// The QR code in `locator` photographed and read back by an independent decoder.
async function decodeQr(locator, name) {
  const file = join(artifacts, `${name}.png`);
  await locator.scrollIntoViewIfNeeded();
  await locator.screenshot({ path: file });
  return execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).replace(/\n$/, '');
}

async function openReceipt(page, receiptNo) {
  await page.goto(`${url}#/sales`);
  await page.locator('#reprint-form input[name="receiptNo"]').fill(receiptNo);
  await page.locator('#reprint-form button[type="submit"]').click();
  await page.locator('dialog.docview[open]').waitFor({ state: 'visible' });
  await waitText(page.locator('dialog.docview [data-receipt-no]'), receiptNo);
}

async function closeReceipt(page) {
  await page.locator('dialog.docview .docview-foot button', { hasText: 'Done' }).click();
  await page.locator('dialog.docview[open]').waitFor({ state: 'detached' });
}

const sell = async (qty) => {
  const sale = await engineJson('POST', '/api/sale', { items: [{ productId: syrupId, qty }], paymentMode: 'Cash' });
  assert.equal(sale.status, 200, JSON.stringify(sale.body));
  return sale.body;
};
const saleView = async (no) => (await engineJson('GET', `/api/sale-view?no=${encodeURIComponent(no)}`)).body;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

let signedReceipt = '';
try {
  // Two device pixels per CSS pixel, so each QR module is several whole pixels in the photograph.
  const desk = await browser.newContext({ viewport: DESKTOP, deviceScaleFactor: 2 });
  const page = await desk.newPage();
  await watchConsole(page, { csp: true });

  await step('eTIMS tab: settings saved, Connect shows what KRA returned', page, async () => {
    await page.goto(`${url}#/system?tab=etims`);
    const form = page.locator('#integrations-etims');
    await form.waitFor({ state: 'visible' });
    await form.locator('input[name="etimsEnabled"]').check();
    await form.locator('select[name="etimsEnvironment"]').selectOption('sandbox');
    await form.locator('input[name="etimsPin"]').fill(PIN.toLowerCase());
    await form.locator('input[name="etimsBranchId"]').fill(BRANCH);
    await form.locator('input[name="etimsDeviceSerial"]').fill(SERIAL);
    await form.locator('input[name="etimsConsumerKey"]').fill(KEY);
    await form.locator('input[name="etimsConsumerSecret"]').fill(SECRET);
    await form.locator('button[type="submit"]').click();
    await waitText(form.locator('.msg'), /saved/i);
    await page.locator('#etims-connect').click();
    await waitText(page.locator('#etims-status-card .msg'), 'Connected:');
    await waitText(page.locator('[data-etims-row="Connection"]'), 'Connected');
    const taxpayer = await page.locator('[data-etims-row="Taxpayer"] dd').textContent();
    assert.ok(taxpayer && taxpayer !== '—', `taxpayer shown: ${taxpayer}`);
    await waitText(page.locator('[data-etims-row="Codes refreshed"] dd'), /\d{4}/);
    // The secret is never shown back in clear.
    assert.ok(!(await page.locator('body').textContent()).includes(SECRET), 'the consumer secret is not shown');
    await shot(page, 'desk-01-etims-connected');
  });

  await step('a signed sale: the reprint carries the control data and a QR code that decodes to its address', page, async () => {
    const sale = await sell(2);
    // The sale's own answer comes before KRA signs: it says so.
    assert.match(sale.officialHTML, /data-etims="waiting"/);
    assert.match(sale.thermal80mm, /TAX INVOICE PENDING/);
    signedReceipt = sale.receiptNo;
    const view = await until('the invoice to be signed', async () => {
      const v = await saleView(signedReceipt);
      return v.etims && v.etims.status === 'sent' ? v : null;
    });
    const etims = view.etims;
    assert.match(etims.qrText, /^https:\/\/etims-sbx\.kra\.go\.ke\/common\/link\/etims\/receipt\/indexEtimsReceiptData\?Data=/);
    await openReceipt(page, signedReceipt);
    const doc = page.locator('dialog.docview .doc-html');
    await waitText(doc, 'SCU INFORMATION');
    const text = await doc.textContent();
    const groups = (s) => s.match(/.{1,4}/g).join('-');
    for (const part of [etims.controlUnitId, `${etims.controlUnitId}/${etims.invoiceNo}`, groups(etims.internalData),
      groups(etims.receiptSignature), etims.mrcNo, `${etims.receiptNo}/${etims.totalReceiptNo} NS`]) {
      assert.ok(text.includes(part), `the receipt shows ${part}`);
    }
    await waitText(page.locator('[data-etims-status="sent"]'), 'signed');
    await shot(page, 'desk-02-signed-receipt');
    await doc.locator('[data-etims="sent"]').scrollIntoViewIfNeeded();
    await doc.locator('[data-etims="sent"]').screenshot({ path: join(artifacts, 'desk-02b-control-data.png') });
    assert.equal(await decodeQr(doc.locator('[data-etims-qr] svg'), 'qr-official'), etims.qrText);
    await page.locator('dialog.docview .tab[data-doc="thermal"]').click();
    const roll = page.locator('dialog.docview .thermal-text');
    await waitText(roll, 'SCU INFORMATION');
    assert.equal(await decodeQr(page.locator('dialog.docview .thermal-qr'), 'qr-roll'), etims.qrText);
    await shot(page, 'desk-03-signed-roll');
    await closeReceipt(page);
  });

  await step('KRA not answering: the receipt says the tax invoice is pending; the reprint brings the signed one', page, async () => {
    fake.kill('SIGSTOP');
    let pending;
    try {
      pending = await sell(1);
      await openReceipt(page, pending.receiptNo);
      await page.locator('dialog.docview .doc-html [data-etims="waiting"]').waitFor({ state: 'visible' });
      await waitText(page.locator('dialog.docview .doc-html'), 'not a tax invoice yet');
      await waitText(page.locator('[data-etims-status="waiting"]'), 'Tax invoice pending');
      await page.locator('[data-action="reprint-signed"]').click();
      await waitText(page.locator('.docview-etims-msg'), 'Still waiting');
      await shot(page, 'desk-04-pending-receipt');
      await closeReceipt(page);
      await page.goto(`${url}#/system?tab=etims`);
      await page.locator('#etims-refresh').click();
      await waitText(page.locator('#etims-waiting'), pending.receiptNo);
      await waitText(page.locator('[data-etims-count="waiting"]'), '1');
      await shot(page, 'desk-04b-etims-waiting');
      await openReceipt(page, pending.receiptNo);
    } finally {
      fake.kill('SIGCONT');
    }
    await until('the pending invoice to be signed', async () => (await saleView(pending.receiptNo)).etims.status === 'sent');
    await page.locator('[data-action="reprint-signed"]').click();
    await page.locator('dialog.docview [data-etims-status="sent"]').waitFor({ state: 'visible' });
    await waitText(page.locator('dialog.docview h2#docview-title'), 'Signed receipt');
    await page.locator('dialog.docview .doc-html [data-etims="sent"]').waitFor({ state: 'visible' });
    await closeReceipt(page);
  });

  await step('eTIMS tab after the sales: two sent, none waiting or refused, the last send shown', page, async () => {
    await page.goto(`${url}#/system?tab=etims`);
    await page.locator('#etims-refresh').click();
    await waitText(page.locator('[data-etims-count="sent"]'), '2');
    await waitText(page.locator('[data-etims-count="waiting"]'), '0');
    await waitText(page.locator('[data-etims-count="refused"]'), '0');
    // The sales' stock movements went after their invoices; no refund, so no credit note.
    await waitText(page.locator('[data-etims-other]'), /Credit notes: 0 sent, 0 waiting, 0 refused\. Stock movements: [1-9]\d* sent, 0 waiting, 0 refused\./);
    await waitText(page.locator('[data-etims-row="Last successful send"] dd'), /\d{4}-\d{2}-\d{2}/);
    await waitText(page.locator('#etims-refused'), 'No refused invoice');
    await waitText(page.locator('#etims-waiting'), 'No invoice is waiting');
    await shot(page, 'desk-05-etims-status');
  });
  await step('product screen: the KRA mapping shown, a bad item class refused, a new tax type and packaging saved', page, async () => {
    await page.goto(`${url}#/catalogue`);
    await page.locator('tr[data-sku="SYR-100"] button', { hasText: 'Edit' }).click();
    const kra = page.locator('#kra-mapping');
    await kra.waitFor({ state: 'visible' });
    await waitText(kra.locator('[data-kra-item-code]'), /^KE2BQXU\d{7}$/);
    await waitText(kra.locator('[data-kra-state]'), 'registered with KRA');
    assert.equal(await kra.locator('select[name="taxType"]').inputValue(), 'B');
    await kra.locator('input[name="itemClass"]').fill('123');
    await kra.locator('button[type="submit"]').click();
    await waitText(kra.locator('.msg'), "not in KRA's list of item classes");
    await kra.locator('input[name="itemClass"]').fill('5310000000');
    await kra.locator('select[name="packagingUnit"]').selectOption('CT');
    await kra.locator('select[name="taxType"]').selectOption('A');
    await kra.locator('button[type="submit"]').click();
    await waitText(kra.locator('.msg'), 'registered with KRA again before its next invoice');
    const saved = (await engineJson('GET', `/api/zarvik/etims/product?id=${syrupId}`)).body.mapping;
    assert.deepEqual([saved.itemClass, saved.packagingUnit, saved.taxType], ['5310000000', 'CT', 'A']);
    await kra.scrollIntoViewIfNeeded();
    await shot(page, 'desk-06-product-kra-mapping');
  });

  await step("closing report: the day's invoices sent, waiting and refused", page, async () => {
    await page.goto(`${url}#/reports`);
    const doc = page.locator('#screen-reports .doc-html');
    await waitText(doc, 'KRA eTIMS TAX INVOICES');
    await waitText(doc.locator('[data-etims-count="sent"]'), '2');
    await waitText(doc.locator('[data-etims-count="waiting"]'), '0');
    await waitText(doc.locator('[data-etims-count="refused"]'), '0');
    await doc.locator('[data-etims-count="sent"]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifacts, 'desk-07-closing-report.png') });
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true });
  const phone = await phoneContext.newPage();
  await watchConsole(phone, { csp: true });
  await step('eTIMS tab at 390x844: status and settings readable without sideways scrolling', phone, async () => {
    await phone.goto(`${url}#/system?tab=etims`);
    await waitText(phone.locator('[data-etims-count="sent"]'), '2');
    await waitText(phone.locator('[data-etims-row="Connection"]'), 'Connected');
    const scroll = await phone.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scroll <= PHONE.width, `no sideways scroll: ${scroll}px`);
    await shot(phone, 'phone-01-etims');
  });
  await step('signed receipt at 390x844: the QR code still decodes', phone, async () => {
    await openReceipt(phone, signedReceipt);
    const view = await saleView(signedReceipt);
    await phone.locator('dialog.docview .tab[data-doc="thermal"]').click();
    assert.equal(await decodeQr(phone.locator('dialog.docview .thermal-qr'), 'qr-phone-roll'), view.etims.qrText);
    await shot(phone, 'phone-02-signed-roll');
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  fake.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
}

process.exit(finish());
