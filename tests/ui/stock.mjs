#!/usr/bin/env node
// Browser tests of the stock screens against the real engine.
//
//   node tests/ui/stock.mjs <path of the apotrax-pos executable>
//
// At desktop width: a blind stock take found by scan, saved part-way, resumed after a reload and
// approved with a variance; an adjustment; a disposal of a quarantined batch with its record; a
// refund from the Sales screen and one from a receipt number at the counter (unfit, by M-Pesa);
// after each, the stock figures the Stock screen shows. At phone width: each screen and the
// refund window without sideways scrolling. Any console error of the page fails the step, except
// the browser's notes about 4xx answers of /api/ routes. Screenshots go to test-artifacts/ui-stock/.
import { chromium } from 'playwright-core';
import { startEngine } from './engine.mjs';
import { makeSteps } from './steps.mjs';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/stock.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-stock');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'stock');
const { home, child, url } = engine;

async function engineJson(method, path, body) {
  const res = await fetch(new URL(path, url), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = { status: res.status, body: await res.json() };
  assert.equal(answer.status, 200, `${path}: ${JSON.stringify(answer.body)}`);
  return answer.body;
}

// Two products; Amoxicillin also has a recalled batch set aside; two sales to refund.
const amx = (await engineJson('POST', '/api/product', {
  skuCode: 'AMX-250', productName: 'Amoxicillin 250mg', sellPriceKES: 50, initQty: 20, initBatchNo: 'A1', initExpiryDate: '2031-01-31', initCostKES: 10,
})).productId;
await engineJson('POST', '/api/product', {
  skuCode: 'ZNC-20', productName: 'Zinc 20mg', sellPriceKES: 10, initQty: 30, initBatchNo: 'Z1', initExpiryDate: '2031-06-30', initCostKES: 4,
});
// The outlet's own details first: a new outlet's counter asks for them before anything else.
await engineJson('POST', '/api/settings', { outletName: 'Mji Chemists', phoneEmail: '0712 345678', licensePinInfo: 'PPB Reg No. P123 | KRA PIN P051234567A' });
// Stock unfit to sell: a recalled batch set aside (expired stock can no longer be received).
const old = (await engineJson('POST', '/api/batch', { productId: amx, batchNo: 'OLD', expiryDate: '2031-03-31', qtyAdded: 5, costPriceKES: 7 })).batchId;
await engineJson('POST', '/api/quarantine', { batchId: old, reason: 'RECALL' });
const sale = async (qty) => (await engineJson('POST', '/api/sale', { items: [{ productId: amx, qty }], paymentMode: 'Cash' })).receiptNo;
const salesReceipt = await sale(3);
const counterReceipt = await sale(2);
const batchQty = async (batchNo) => (await engineJson('GET', '/api/state')).batches.find((b) => b.batchNo === batchNo)?.qtyRemaining;

// ---- steps -------------------------------------------------------------------------------------

const { watchConsole, step, finish } = makeSteps(artifacts);

const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
const open = async (page, screen) => {
  await page.goto(`${url}#/${screen}`);
  await page.locator(`#screen-${screen}`).waitFor({ state: 'visible' });
};
// The quantity the Stock screen shows for a batch.
async function shownQty(page, batchNo) {
  await open(page, 'stock');
  return Number(await page.locator(`#screen-stock tr[data-batch="${batchNo}"] td:nth-child(4) strong`).textContent());
}
async function noSidewaysScroll(page) {
  const widths = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
  assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px window`);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

try {
  const desk = await browser.newContext({ viewport: DESKTOP });
  const page = await desk.newPage();
  watchConsole(page);

  await step('a blind count found by scan, saved part-way, resumed and approved with its variance', page, async () => {
    await open(page, 'stocktake');
    await page.locator('#count-start button[type=submit]').click();
    const sheet = page.locator('#count-sheet-card');
    await sheet.waitFor({ state: 'visible' });
    assert.equal(await sheet.locator('tbody tr[data-batch]').count(), 3);
    assert.equal(await sheet.locator('tbody tr[data-batch] td.col-expected').first().isVisible(), false, 'expected quantities are hidden by default');
    // A scan moves to the product's batch.
    await page.locator('#count-scan').fill('ZNC-20');
    await page.locator('#count-scan').press('Enter');
    const z1Input = sheet.locator('tr[data-sku="ZNC-20"] input');
    await page.waitForFunction(() => document.activeElement?.closest('tr')?.dataset.sku === 'ZNC-20');
    await z1Input.fill('28'); // two short
    await sheet.locator('button', { hasText: 'Save counts' }).click();
    await page.locator('[data-count-progress]', { hasText: '1 of 3' }).waitFor();
    await shot(page, 'desk-01-count-sheet');
    // Resumed after a reload (another device would see the same): the saved count stays.
    await page.reload();
    await open(page, 'stocktake');
    await page.locator('[data-count-progress]', { hasText: '1 of 3' }).waitFor();
    assert.equal(await sheet.locator('tr[data-sku="ZNC-20"] input').inputValue(), '28');
    assert.match(await sheet.locator('tr[data-sku="ZNC-20"] td').last().textContent(), /Till/);
    await sheet.locator('tr[data-batch] td:nth-child(2)', { hasText: /^A1$/ }).locator('xpath=..').locator('input').fill('15');
    await sheet.locator('button', { hasText: 'Close & review' }).click();
    const review = page.locator('#count-review');
    await review.waitFor({ state: 'visible' });
    const differs = review.locator('tr.differs');
    assert.equal(await differs.count(), 1);
    assert.match(await differs.textContent(), /Z1.*-2.*KES\s*-8\.00/s);
    await shot(page, 'desk-02-variance');
    // Approval needs a reason for the differing line.
    await review.locator('button', { hasText: 'Approve' }).click();
    await page.locator('#screen-stocktake .msg-error', { hasText: 'Choose a reason' }).waitFor();
    await differs.locator('select').selectOption('theft or loss');
    await review.locator('button', { hasText: 'Approve' }).click();
    await page.locator('#screen-stocktake .msg-ok', { hasText: '1 batch adjusted' }).waitFor();
    await page.locator('#count-start').waitFor({ state: 'visible' });
    assert.equal(await shownQty(page, 'Z1'), 28);
    assert.equal(await shownQty(page, 'A1'), 15);
  });

  await step('an adjustment with its reason shows in the list and on the shelf', page, async () => {
    await open(page, 'adjustments');
    const form = page.locator('#adjust-form');
    const a1 = await page.locator('#adjust-form select[name=batchId] option', { hasText: 'A1' }).getAttribute('value');
    await form.locator('select[name=batchId]').selectOption(a1);
    await page.locator('[data-current-qty]', { hasText: '15' }).waitFor();
    await form.locator('input[name=newQty]').fill('14');
    await form.locator('select[name=reason]').selectOption('damaged');
    await form.locator('button[type=submit]').click();
    await page.locator('#adjust-form .msg-ok', { hasText: '15 → 14' }).waitFor();
    const first = page.locator('#screen-adjustments .adjust-table tbody tr').first();
    await first.locator('td', { hasText: 'damaged' }).waitFor();
    assert.match(await first.textContent(), /A1.*15.*14.*damaged.*By hand.*Till/s);
    // The count's adjustment is listed too.
    await page.locator('#screen-adjustments .adjust-table tbody tr', { hasText: 'Stock take' }).waitFor();
    await shot(page, 'desk-03-adjustments');
    assert.equal(await shownQty(page, 'A1'), 14);
  });

  await step('unfit stock disposed of as a group opens its signed record', page, async () => {
    await open(page, 'disposal');
    const row = page.locator('#disposal-form tr[data-batch]', { hasText: 'OLD' });
    await row.locator('input[type=checkbox]').check();
    await page.locator('[data-disposal-total]', { hasText: 'KES 35.00' }).waitFor();
    await page.locator('#disposal-form select[name=method]').selectOption('Incineration by a licensed contractor');
    await page.locator('#disposal-form input[name=witnessName]').fill('W. Otieno');
    await page.locator('#disposal-form input[name=reference]').fill('INC-9');
    await page.locator('#disposal-form button[type=submit]').click();
    const doc = page.locator('dialog.stockdoc[open]');
    await doc.locator('.doc-html', { hasText: 'Disposal of expired / unfit medicines' }).waitFor();
    assert.match(await doc.textContent(), /W\. Otieno/);
    await shot(page, 'desk-04-disposal-record');
    await doc.locator('button', { hasText: 'Done' }).click();
    await page.locator('#disposal-form tr[data-batch]', { hasText: 'OLD' }).waitFor({ state: 'detached' });
    assert.equal((await batchQty('OLD')) ?? 0, 0); // an empty batch leaves the lists
  });

  await step('a refund from the Sales screen puts the units back and shows the credit note', page, async () => {
    await open(page, 'sales');
    await page.locator(`#screen-sales tr[data-receipt="${salesReceipt}"] button[data-action=refund]`).click();
    const dlg = page.locator('#refund-dialog[open]');
    const line = dlg.locator('.refund-line');
    await line.waitFor();
    assert.match(await line.textContent(), /3 sold · 0 refunded before/);
    await line.locator('input[name=qty]').fill('2');
    await dlg.locator('input[name=reason]').fill('wrong strength');
    await dlg.locator('.refund-total', { hasText: 'KES 100.00' }).waitFor();
    await shot(page, 'desk-05-refund');
    await dlg.locator('#refund-form button[type=submit]').click();
    const doc = page.locator('dialog.stockdoc[open]');
    await doc.locator('#stockdoc-title', { hasText: 'CRN-' }).waitFor();
    assert.match(await doc.locator('.doc-html').textContent(), new RegExp(salesReceipt));
    await doc.locator('button', { hasText: 'Done' }).click();
    assert.equal(await shownQty(page, 'A1'), 16);
    // The same sale again: what is left, and more is refused with the engine's words.
    await open(page, 'sales');
    await page.locator(`#screen-sales tr[data-receipt="${salesReceipt}"] button[data-action=refund]`).click();
    await dlg.locator('.refund-line', { hasText: '2 refunded before' }).waitFor();
    await dlg.locator('.refund-line input[name=qty]').fill('2');
    await dlg.locator('input[name=reason]').fill('again');
    await dlg.locator('#refund-form button[type=submit]').click();
    await dlg.locator('.msg-error', { hasText: 'Only 1' }).waitFor();
    await dlg.locator('button[aria-label=Close]').click();
  });

  await step('a refund by receipt number at the counter, unfit and by M-Pesa, goes to quarantine', page, async () => {
    await open(page, 'counter');
    await page.locator('#counter-refund').click();
    const dlg = page.locator('#refund-dialog[open]');
    await dlg.locator('input[name=receiptNo]').fill(counterReceipt.toLowerCase());
    await dlg.locator('button', { hasText: 'Find sale' }).click();
    const line = dlg.locator('.refund-line');
    await line.waitFor();
    await line.locator('input[name=qty]').fill('1');
    await line.locator('input[name=unfit]').check();
    await dlg.locator('input[name=reason]').fill('damaged pack');
    await dlg.locator('select[name=refundMode]').selectOption('M-Pesa reversal');
    await dlg.locator('#refund-form button[type=submit]').click();
    await dlg.locator('.msg-error', { hasText: 'reversal code' }).waitFor();
    await dlg.locator('input[name=refundRef]').fill('qxr12ab');
    await dlg.locator('#refund-form button[type=submit]').click();
    const doc = page.locator('dialog.stockdoc[open]');
    await doc.locator('#stockdoc-title', { hasText: 'CRN-' }).waitFor();
    await doc.locator('button', { hasText: 'Done' }).click();
    assert.equal(await shownQty(page, 'A1'), 16);
    assert.equal(await shownQty(page, 'A1-UNFIT'), 1);
    await open(page, 'disposal');
    await page.locator('#disposal-form tr[data-batch]', { hasText: 'A1-UNFIT' }).waitFor();
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true });
  const phone = await phoneContext.newPage();
  watchConsole(phone);
  await step('phone: every stock screen and the refund window fit without sideways scrolling', phone, async () => {
    await engineJson('POST', '/api/stock-count/start', {});
    for (const screen of ['stocktake', 'adjustments', 'disposal', 'sales']) {
      await open(phone, screen);
      if (screen === 'stocktake') await phone.locator('#count-sheet-card tbody tr[data-batch]').first().waitFor();
      if (screen === 'adjustments') await phone.locator('#screen-adjustments .adjust-table tbody tr[data-id]').first().waitFor();
      await noSidewaysScroll(phone);
      await shot(phone, `phone-${screen}`);
    }
    await open(phone, 'sales');
    await phone.locator(`#screen-sales tr[data-receipt="${counterReceipt}"] button[data-action=refund]`).click();
    await phone.locator('#refund-dialog[open] .refund-line').waitFor();
    await noSidewaysScroll(phone);
    const dialogWidth = await phone.locator('#refund-dialog').evaluate((d) => d.scrollWidth <= d.clientWidth);
    assert.ok(dialogWidth, 'the refund window scrolls sideways');
    await shot(phone, 'phone-refund');
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
