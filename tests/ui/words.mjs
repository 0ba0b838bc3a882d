#!/usr/bin/env node
// Browser tests of the screens' words, places and fit, against the real engine at 1366x768 and on a
// 390-px phone: a failed update check says so and why, saves say what they saved, the role editor
// uses the menu's words, SMS settings live in one place, no server folder shows, and every table
// fits its card. Screenshots go to test-artifacts/ui-words/.
//
//   node tests/ui/words.mjs <path of the apotrax-pos executable>
import { chromium } from 'playwright-core';
import { startEngine } from './engine.mjs';
import { makeSteps } from './steps.mjs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { cpSync, mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/words.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-words');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

// ---- the maker's service: its update manifest is gone (404), as in the field --------------------

const manifestRequests = [];
const fakeServer = createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const path = req.url.split('?')[0];
    if (path.endsWith('/update-manifest')) manifestRequests.push(path);
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ok: false, error: 'Not Found' }));
  });
});
await new Promise((r) => fakeServer.listen(0, '127.0.0.1', r));
const fakeUrl = `http://127.0.0.1:${fakeServer.address().port}`;

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'words', { ZARVIK_API_BASE: fakeUrl });
const { home, child, url } = engine;

async function engineJson(method, path, body) {
  const res = await fetch(new URL(path, url), { method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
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

async function go(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, `#/${hash}`);
  await page.locator(`#screen-${hash.split('?')[0]}`).waitFor({ state: 'visible' });
}

// Every visible table of the page wider than its card (or its scrolling frame): [screen, width, card].
const tablesWiderThanCard = (page) => page.evaluate(() => Array.from(document.querySelectorAll('table'))
  .filter((t) => t.offsetParent !== null && t.querySelector('tbody tr:not(.empty)'))
  .map((t) => {
    const card = t.closest('.card, .table-wrap, section, form') || t.parentElement;
    const wrap = t.closest('.table-wrap');
    return {
      table: t.className || t.closest('[id]')?.id || 'table',
      width: Math.ceil(t.getBoundingClientRect().width),
      card: Math.floor(card.getBoundingClientRect().width),
      scrolls: wrap ? wrap.scrollWidth > wrap.clientWidth + 1 : false,
    };
  })
  .map((r) => { window.__tablesChecked = (window.__tablesChecked || 0) + 1; return r; })
  .filter((r) => r.width > r.card + 1 || r.scrolls));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

// Some records with long names, so that tables hold what a shop's tables hold.
for (let i = 1; i <= 3; i += 1) {
  const made = await engineJson('POST', '/api/product', {
    skuCode: `LONG-${i}`, productName: `Amoxicillin + Clavulanic Acid 625mg Film-Coated Tablets (pack of 14) no. ${i}`, sellPriceKES: 1250 + i,
    initQty: 40, initBatchNo: `BATCH-2026-LONG-NUMBER-${i}`, initExpiryDate: '2031-06-30',
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  // A sale of it, so that the sales, reports and dashboard tables have rows too.
  const sold = await engineJson('POST', '/api/sale', { items: [{ productId: made.body.productId, qty: 2 }], paymentMode: 'Cash', clientName: `A client with a rather long name, number ${i}` });
  assert.equal(sold.status, 200, JSON.stringify(sold.body));
}

try {
  const desk = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await desk.newPage();
  watchConsole(page);
  await page.goto(`${url}#/dashboard`);
  await page.locator('#screen-dashboard').waitFor({ state: 'visible' });
  const navIds = await page.locator('.sidenav .nav-link').evaluateAll((links) => links.map((a) => a.dataset.screen));

  await step('updates: a check answered 404 says it failed and why, never "Up to date"', page, async () => {
    await go(page, 'system?tab=updates');
    const panel = page.locator('#update-panel');
    await panel.waitFor({ state: 'visible' });
    const before = manifestRequests.length;
    await panel.locator('button:has-text("Check for updates")').click();
    for (const deadline = Date.now() + 15000; manifestRequests.length === before && Date.now() < deadline;) await new Promise((r) => setTimeout(r, 100));
    assert.ok(manifestRequests.length > before, 'the check asked the update service');
    await panel.locator('[data-update-status=offline]').waitFor({ timeout: 15000 });
    await waitText(panel.locator('[data-update-status]'), 'Last check failed');
    const status = await panel.locator('[data-update-status]').textContent();
    assert.ok(!/up to date/i.test(status), `status after a 404: ${status}`);
    await waitText(panel.locator('.update-note'), '404, not found');
    assert.equal((await panel.locator('[data-latest-version]').textContent()).trim(), 'Not known yet');
    await shot(page, 'desktop-01-updates-404');
  });

  await step('messages: saving refill reminders says what was saved', page, async () => {
    await go(page, 'messages');
    const card = page.locator('#integrations-refill-reminders');
    await card.locator('[name=refillRemindersEnabled]').check();
    await card.locator('button[type=submit]').click();
    await waitText(card.locator('.msg-ok'), 'Saved the settings for refill reminders.');
    assert.ok(!/Paystack|MSpace|Hardware/.test(await card.locator('.msg-ok').textContent()));
  });

  await step('SMS settings have one place: Integrations links to Messages, which holds them', page, async () => {
    await go(page, 'system?tab=integrations');
    const panel = page.locator('#screen-system');
    await page.locator('#integrations-payments').waitFor({ state: 'visible' });
    assert.equal(await panel.locator('[name=mspaceUsername], [name=smsProvider], [name=defaultSmsChannel]').count(), 0, 'no SMS fields under System');
    await shot(page, 'desktop-02-integrations');
    await page.locator('#integrations-messaging-link a').click();
    await page.locator('#screen-messages').waitFor({ state: 'visible' });
    const sms = page.locator('#integrations-msg-sms');
    await sms.waitFor({ state: 'visible' });
    assert.equal(await page.locator('[name=defaultSmsChannel]').count(), 1, 'one SMS channel choice in the whole page');
    assert.equal(await page.locator('[name=mspaceUsername]').count(), 1, 'one MSpace username field in the whole page');
  });

  await step('staff: the role editor names screens and tabs with the menu\'s words', page, async () => {
    await go(page, 'staff');
    const menu = await page.locator('.sidenav .nav-link span').evaluateAll((spans) => spans.map((s) => s.textContent.trim()));
    const systemTabs = await page.evaluate(() => Array.from(document.querySelectorAll('#screen-system [role=tab]')).map((t) => t.textContent.trim()));
    await page.locator('#staff-roles details summary').first().click();
    const role = page.locator('#staff-roles fieldset[data-group=views]').first();
    await role.waitFor({ state: 'visible' });
    const views = await role.locator('label').evaluateAll((ls) => ls.map((l) => [l.querySelector('input').value, l.textContent.trim()]));
    assert.ok(views.length > 5, JSON.stringify(views));
    for (const [value, label] of views) {
      if (value === '*' || value.startsWith('__preset')) continue;
      assert.ok(menu.includes(label), `screen choice "${label}" (${value}) is not a menu entry: ${menu.join(', ')}`);
    }
    const tabs = await page.locator('#staff-roles fieldset[data-group=tabs]').first().locator('label')
      .evaluateAll((ls) => ls.map((l) => [l.querySelector('input').value, l.textContent.trim()]));
    for (const [value, label] of tabs) {
      if (value === '*') continue;
      const parts = label.split(/ & | \u203a /);
      for (const part of parts) {
        assert.ok(menu.includes(part) || systemTabs.includes(part), `tab choice "${label}" names "${part}", which no menu or System tab shows`);
      }
    }
    await shot(page, 'desktop-03-staff-roles');
  });

  await step('no screen shows a folder of the server, and every table fits its card at 1366x768', page, async () => {
    const wide = [];
    for (const id of navIds) {
      await go(page, id);
      await page.waitForTimeout(150);
      const text = await page.locator(`#screen-${id}`).innerText();
      assert.ok(!text.includes(home), `${id} shows the server's folder ${home}`);
      for (const r of await tablesWiderThanCard(page)) wide.push({ screen: id, ...r });
      if (id === 'system') {
        for (const tab of await page.locator('#screen-system [role=tab]:not([hidden])').evaluateAll((ts) => ts.map((t) => t.dataset.tab))) {
          await page.locator(`#system-tab-${tab}`).click();
          await page.waitForTimeout(100);
          assert.ok(!(await page.locator('#screen-system').innerText()).includes(home), `System › ${tab} shows the server's folder`);
          for (const r of await tablesWiderThanCard(page)) wide.push({ screen: `system/${tab}`, ...r });
        }
      }
      if (wide.some((w) => w.screen === id)) await shot(page, `desktop-wide-${id}`);
    }
    assert.deepEqual(wide, [], 'tables wider than their card');
    // Tables with rows were measured (stock, catalogue, sales, reports...), not none.
    const checked = await page.evaluate(() => window.__tablesChecked || 0);
    assert.ok(checked >= 4, `only ${checked} tables with rows were measured`);
    console.log(`  (${checked} tables with rows measured)`);
    await go(page, 'stock');
    await shot(page, 'desktop-04-stock');
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const phone = await phoneContext.newPage();
  watchConsole(phone);
  await phone.goto(`${url}#/system?tab=updates`);
  await phone.locator('#screen-system').waitFor({ state: 'visible' });

  await step('on a phone the failed check, the messages, the role editor and settings fit the width', phone, async () => {
    await waitText(phone.locator('#update-panel [data-update-status]'), 'Last check failed', 15000);
    await shot(phone, 'phone-01-updates');
    for (const id of ['system?tab=integrations', 'messages', 'staff', 'settings']) {
      await go(phone, id);
      await phone.waitForTimeout(150);
      const [scroll, inner] = await phone.evaluate(() => [document.scrollingElement.scrollWidth, innerWidth]);
      await shot(phone, `phone-${id.replace(/\W+/g, '-')}`);
      assert.ok(scroll <= inner, `${id}: ${scroll}px wide in a ${inner}px window`);
    }
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  fakeServer.close();
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
