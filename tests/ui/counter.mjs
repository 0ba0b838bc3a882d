#!/usr/bin/env node
// Browser tests of the counter as a shop uses it, the first run of a new outlet and the fit of the
// screens, against the real engine at 1366x768 and on a 390-px phone. Screenshots go to
// test-artifacts/ui-counterui/.
//
//   node tests/ui/counter.mjs <path of the apotrax-pos executable>
import { chromium } from 'playwright-core';
import { startEngine } from './engine.mjs';
import { makeSteps } from './steps.mjs';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/counter.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-counterui');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 850 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'counter');
const { home, child, url } = engine;
const port = new URL(url).port;

async function engineJson(method, path, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Zvk-Token'] = token;
  const res = await fetch(new URL(path, url), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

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

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});


// Eleven products with stock: one for the single sale, ten for the long cart. Batch E1 of the first
// expires before E2, so the counter must name E1.
const products = [];
for (let i = 0; i <= 10; i += 1) {
  const sku = i === 0 ? 'PCM-500' : `ITEM-${String(i).padStart(2, '0')}`;
  const made = await engineJson('POST', '/api/product', {
    skuCode: sku, productName: i === 0 ? 'Paracetamol 500mg' : `Test item ${i}`, sellPriceKES: 40 + i, initQty: 50, initBatchNo: i === 0 ? 'E2' : `B${i}`, initExpiryDate: '2031-06-30',
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  products.push({ id: made.body.productId, sku });
}
const early = await engineJson('POST', '/api/batch', { productId: products[0].id, batchNo: 'E1', expiryDate: '2030-01-31', qtyAdded: 5, costPriceKES: 10 });
assert.equal(early.status, 200, JSON.stringify(early.body));

const SAMPLES = ['Our Zarodud', 'Pharmacist Tel', 'PPB License / KRA PIN', 'P.O. Box, Kenya', 'M-Pesa Buy Goods Till / Paybill'];
const inView = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth && r.height > 0;
});

try {
  const desk = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await desk.newPage();
  watchConsole(page);
  await page.goto(`${url}#/settings`);
  await page.locator('#screen-settings').waitFor({ state: 'visible' });

  await step('a new outlet: sample details are hints in Settings and the counter asks for the real ones first', page, async () => {
    const form = page.locator('#settings-form');
    for (const name of ['outletName', 'phoneEmail', 'licensePinInfo']) {
      assert.equal(await form.locator(`[name=${name}]`).inputValue(), '', `${name} is empty`);
      assert.match(await form.locator(`[name=${name}]`).getAttribute('placeholder'), /^e\.g\. /);
    }
    assert.equal(await page.locator('#toasts .toast').count(), 0, 'no note before the user did anything');
    await page.evaluate(() => { location.hash = '#/counter'; });
    await page.locator('#first-run').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#screen-counter .counter-grid').isHidden(), true);
    await shot(page, 'desk-01-first-run');
    await page.locator('#first-run [name=businessName]').fill('Mji Chemist');
    await page.locator('#first-run [name=phone]').fill('0711 000 222');
    await page.locator('#first-run [name=ppbRegNo]').fill('PPB/R/1234');
    await page.locator('#first-run [name=kraPin]').fill('p051234567x');
    await page.locator('#first-run button[type=submit]').click();
    await page.locator('#screen-counter .counter-grid').waitFor({ state: 'visible' });
    const settings = (await engineJson('GET', '/api/state')).body.settings;
    assert.equal(settings.outletName, 'Mji Chemist');
    assert.equal(settings.licensePinInfo, 'PPB Reg No. PPB/R/1234 | KRA PIN P051234567X');
  });

  await step('a keyboard sale shows the FEFO batch, takes cash with change, prints no sample detail and leaves the next scan in the search box', page, async () => {
    const search = page.locator('#counter-search');
    await search.focus();
    await page.keyboard.type('PCM-500');
    await page.keyboard.press('Enter');
    await waitText(page.locator('.cart-line [data-fefo]'), 'Batch E1 (exp. 2030-01-31)');
    await page.locator('.mode[data-mode="Cash"]').click();
    await page.locator('#cash-tendered').fill('100');
    await waitText(page.locator('#cash-change'), 'KES 60.00');
    await page.locator('#cash-tendered').press('Enter');
    const dialog = page.locator('dialog.docview[open]');
    await dialog.waitFor();
    const text = await dialog.evaluate((d) => d.textContent);
    for (const sample of SAMPLES) assert.ok(!text.includes(sample), `the receipt prints "${sample}"`);
    assert.ok(text.toUpperCase().includes('MJI CHEMIST'), 'the receipt names the outlet');
    await shot(page, 'desk-02-receipt');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.activeElement?.id === 'counter-search');
    await page.keyboard.type('ITEM-01');
    assert.equal(await search.inputValue(), 'ITEM-01');
    assert.equal(await page.locator('[name=refCode]').inputValue(), '');
    await search.fill('');
  });

  await step('with ten lines in the cart the total and Complete sale are in view at 1366x768', page, async () => {
    const search = page.locator('#counter-search');
    for (const p of products.slice(1)) {
      await search.fill(p.sku);
      await search.press('Enter');
    }
    assert.equal(await page.locator('.cart-line').count(), 10);
    await page.evaluate(() => window.scrollTo(0, 0));
    assert.ok(await inView(page, '#complete-sale'), 'Complete sale is in view');
    assert.ok(await inView(page, '[data-pay-total]'), 'the total is in view');
    await waitText(page.locator('[data-pay-total]'), 'KES 455.00');
    await shot(page, 'desk-03-ten-lines');
  });

  await step('a refusal shows beside the button and marks the field at fault', page, async () => {
    await page.locator('.mode[data-mode="M-Pesa Till"]').click();
    await page.locator('#complete-sale').click();
    await page.locator('.pay-foot .msg-error').waitFor();
    assert.equal(await page.locator('[name=refCode]').getAttribute('aria-invalid'), '');
    assert.ok(await inView(page, '.pay-foot .msg-error'), 'the refusal is in view');
    await shot(page, 'desk-04-refusal');
    await page.locator('[name=refCode]').fill('QK12AB34CD');
    assert.equal(await page.locator('[name=refCode]').getAttribute('aria-invalid'), null);
    await page.locator('#counter-search').fill('');
    await page.locator('.card-head button:has-text("Clear")').click();
    await page.waitForFunction(() => document.activeElement?.id === 'counter-search');
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const phone = await phoneContext.newPage();
  watchConsole(phone);
  await phone.goto(`${url}#/counter`);
  await phone.locator('#screen-counter .counter-grid').waitFor({ state: 'visible' });

  await step('on a phone a tapped result leaves the search box, and no screen needs sideways swiping', phone, async () => {
    await phone.locator('#counter-search').fill('Paracetamol');
    await phone.locator('#counter-results .result').first().tap();
    await phone.locator('.cart-line').first().waitFor();
    assert.notEqual(await phone.evaluate(() => document.activeElement?.id), 'counter-search');
    const screens = await phone.locator('.sidenav .nav-link').evaluateAll((links) => links.map((a) => a.dataset.screen));
    for (const id of screens) {
      await phone.evaluate((s) => { location.hash = `#/${s}`; }, id);
      await phone.locator(`#screen-${id}`).waitFor({ state: 'visible' });
      await phone.waitForTimeout(150);
      const [scroll, inner] = await phone.evaluate(() => [document.scrollingElement.scrollWidth, innerWidth]);
      if (scroll > inner) await shot(phone, `phone-overflow-${id}`);
      assert.ok(scroll <= inner, `${id}: ${scroll}px wide in a ${inner}px window`);
    }
    await phone.evaluate(() => { location.hash = '#/stock'; });
    await shot(phone, 'phone-01-stock');
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
