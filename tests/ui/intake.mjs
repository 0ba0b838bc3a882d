#!/usr/bin/env node
// Browser tests of stock in and supplier returns against the real engine.
//
//   node tests/ui/intake.mjs <path of the apotrax-pos executable>
//
// At 1366x768: a stock file imported, the button off afterwards, the same file chosen again and
// asked about before its stock goes in twice; an expired batch refused in place and a batch near
// its expiry received only after confirming; a quarantine with its reason, shown in the list; a
// supplier return of goods never in stock; the dispensed flag of a product set from its category and
// by hand. At 390x844 the same lists, readable. Any console error
// of the page fails the step, except the browser's notes about 4xx answers of /api/ routes.
// Screenshots go to test-artifacts/ui-intake/.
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
  console.error('usage: node tests/ui/intake.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-intake');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'intake');
const { home, child, url } = engine;

async function engineJson(method, path, body) {
  const res = await fetch(new URL(path, url), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

/** yyyy-mm-dd, `days` from today (local time). */
function isoDate(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}
const dmy = (iso) => iso.split('-').reverse().join('/');

const product = await engineJson('POST', '/api/product', {
  skuCode: 'ORS-20', productName: 'ORS Sachets', sellPriceKES: 30, initQty: 50, initBatchNo: 'OR1', initExpiryDate: isoDate(400),
});
assert.equal(product.status, 200, JSON.stringify(product.body));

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

async function go(page, screen) {
  await page.evaluate((id) => { location.hash = `#/${id}`; }, screen);
  await page.locator(`#screen-${screen}`).waitFor({ state: 'visible' });
}

async function batchOf(batchNo) {
  const state = await engineJson('GET', '/api/state');
  return state.body.batches.find((b) => b.batchNo === batchNo);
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
  await page.goto(`${url}#/import`);
  await page.locator('#screen-import').waitFor({ state: 'visible' });

  const csv = [
    'SKU,ProductName,Category,Unit,SellPriceKES,TaxMode,Controlled,BatchNo,Expiry,UnitCostKES,QtyReceived,Supplier',
    `AMX-250,Amoxicillin 250mg,Antibiotics,Pack,"1,250.00",VAT 16%,NO,AM-1,${dmy(isoDate(500))},900,10,Dawa Ltd`,
    `BAD-9,Odd Tax,General,Pack,10,VAT8,NO,BD-1,${isoDate(500)},1,5,Dawa Ltd`,
  ].join('\r\n');
  const file = { name: 'delivery.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) };
  const importBtn = page.locator('#screen-import button:has-text("Import 2 rows")');

  await step('an import reads "1,250.00", "VAT 16%" and a day-first date, refuses an odd tax with its reason, and turns its button off', page, async () => {
    await page.locator('#stock-file').setInputFiles(file);
    await importBtn.click();
    await waitText(page.locator('#screen-import .msg-ok'), 'Imported 1 row');
    await waitText(page.locator('#screen-import .skip-report'), 'Tax mode "VAT8"');
    assert.ok(await importBtn.isDisabled(), 'the button is off after the import');
    const b = await batchOf('AM-1');
    assert.equal(b.qtyRemaining, 10);
    assert.equal(b.expiryDate, isoDate(500));
    const p = (await engineJson('GET', '/api/state')).body.products.find((x) => x.skuCode === 'AMX-250');
    assert.equal(p.taxMode, 'VAT16');
    assert.equal(p.sellPriceKES, 1250);
    await shot(page, 'desktop-01-imported');
  });

  await step('the same file chosen again is asked about, and goes in a second time only when confirmed', page, async () => {
    await page.locator('#stock-file').setInputFiles([]);
    await page.locator('#stock-file').setInputFiles(file);
    await importBtn.click();
    await waitText(page.locator('#screen-import .msg-error'), `already imported on ${isoDate(0)}`);
    assert.ok(await importBtn.isDisabled());
    assert.equal((await batchOf('AM-1')).qtyRemaining, 10, 'nothing added before the confirmation');
    await shot(page, 'desktop-02-already-imported');
    await page.locator('#import-again').click();
    await waitText(page.locator('#screen-import .msg-ok'), 'Imported 1 row');
    assert.equal((await batchOf('AM-1')).qtyRemaining, 20);
  });

  await step('an expired batch is refused in place; one near its expiry is received after confirming', page, async () => {
    await go(page, 'stock');
    const f = page.locator('#batch-form');
    await f.locator('[name=productId]').selectOption({ label: 'ORS Sachets (ORS-20)' });
    await f.locator('[name=batchNo]').fill('old-1');
    await f.locator('[name=expiryDate]').fill(isoDate(-3));
    await f.locator('[name=qtyAdded]').fill('5');
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-error'), `Batch OLD-1 expired on ${isoDate(-3)}. Expired stock cannot be received`);
    assert.equal(await batchOf('OLD-1'), undefined);
    await shot(page, 'desktop-03-expired-refused');

    await f.locator('[name=batchNo]').fill('near-1');
    await f.locator('[name=expiryDate]').fill(isoDate(20));
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-error'), 'Confirm to receive it anyway');
    await page.locator('#receive-confirm').waitFor({ state: 'visible' });
    assert.equal(await batchOf('NEAR-1'), undefined);
    await shot(page, 'desktop-04-near-expiry-asks');
    await page.locator('#receive-confirm').click();
    await waitText(f.locator('.msg-ok'), 'Received 5 into batch NEAR-1');
    assert.equal((await batchOf('NEAR-1')).qtyRemaining, 5);
  });

  await step('quarantine asks for a reason and the list shows it', page, async () => {
    const row = page.locator('.batch-table tr[data-batch="OR1"]');
    await row.locator('[data-action=quarantine]').click();
    await row.locator('[data-action=quarantine-confirm]').click();
    await waitText(row.locator('.msg-error'), 'Choose why the batch is quarantined');
    await row.locator('select[name=reason]').selectOption('RECALL');
    await row.locator('input[name=note]').fill('PPB recall 14/2026');
    await shot(page, 'desktop-05-quarantine-reason');
    await row.locator('[data-action=quarantine-confirm]').click();
    await waitText(page.locator('.batch-table tr[data-batch="OR1"] .quarantine-reason'), 'Recall: PPB recall 14/2026');
    const b = await batchOf('OR1');
    assert.equal(b.status, 'QUARANTINED');
    assert.equal(b.quarantineReason, 'RECALL');
    await shot(page, 'desktop-06-quarantined');
  });

  await step('a supplier return of goods never in stock is recorded, shown as such, and leaves stock alone', page, async () => {
    await go(page, 'returns');
    const f = page.locator('#return-form');
    await f.locator('[name=supplierName]').fill('Dawa Ltd');
    await f.locator('[name=medicineName]').fill('Amoxicillin 250mg');
    await f.locator('[name=batchNo]').fill('SUP-77');
    await f.locator('[name=qty]').fill('4');
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-error'), 'not from stock');
    await f.locator('#return-not-from-stock').check();
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'not from stock; stock unchanged');
    await waitText(page.locator('.return-table tr[data-not-from-stock="1"]'), 'Not from stock');
    assert.equal((await batchOf('AM-1')).qtyRemaining, 20);
    await shot(page, 'desktop-07-return-not-from-stock');
  });

  await step('the dispensed flag follows the category as typed and can be set by hand on the product screen', page, async () => {
    await go(page, 'catalogue');
    const f = page.locator('#product-form');
    const dispensed = f.locator('[name=isDispensed]');
    assert.ok(await dispensed.isChecked(), 'a new product is dispensed until its category says otherwise');
    await f.locator('[name=skuCode]').fill('TP-100');
    await f.locator('[name=productName]').fill('Mint Toothpaste 100g');
    await f.locator('[name=categoryName]').fill('Antibiotics');
    assert.ok(await dispensed.isChecked());
    await f.locator('[name=categoryName]').fill('Oral Care');
    assert.ok(!(await dispensed.isChecked()), 'oral care is not dispensed');
    await f.locator('[name=sellPriceKES]').fill('150');
    await shot(page, 'desktop-08-not-dispensed');
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'Saved Mint Toothpaste 100g');
    const paste = async () => (await engineJson('GET', '/api/state')).body.products.find((x) => x.skuCode === 'TP-100');
    assert.equal((await paste()).isDispensed, false);

    // Edited: the stored flag is shown; ticked by hand it stays ticked whatever the category says.
    await page.locator('.product-table tr[data-sku="TP-100"] button:has-text("Edit")').click();
    assert.ok(!(await dispensed.isChecked()));
    await dispensed.check();
    await f.locator('[name=categoryName]').fill('Toothpaste');
    assert.ok(await dispensed.isChecked());
    await f.locator('button[type=submit]').click();
    await waitText(f.locator('.msg-ok'), 'Saved Mint Toothpaste 100g');
    assert.equal((await paste()).isDispensed, true);
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true });
  const phone = await phoneContext.newPage();
  watchConsole(phone);
  await phone.goto(`${url}#/stock`);
  await phone.locator('#screen-stock').waitFor({ state: 'visible' });
  await step('on a phone the quarantine reason and the not-from-stock return are shown', phone, async () => {
    await waitText(phone.locator('.batch-table tr[data-batch="OR1"] .quarantine-reason'), 'Recall');
    await phone.screenshot({ path: join(artifacts, 'phone-01-stock.png'), fullPage: true });
    await go(phone, 'returns');
    await waitText(phone.locator('.return-table tr[data-not-from-stock="1"]'), 'Not from stock');
    await phone.screenshot({ path: join(artifacts, 'phone-02-returns.png'), fullPage: true });
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
