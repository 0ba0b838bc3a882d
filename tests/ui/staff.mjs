#!/usr/bin/env node
// Browser tests of staff access against the real engine.
//
//   node tests/ui/staff.mjs <path of the apotrax-pos executable>
//
// The owner turns staff access on from the Staff screen (desktop width), a cashier signs in with
// the PIN pad by keyboard and by touch, sees only the front-desk screens, meets the engine's
// refusals in plain words, is locked out after the idle minutes, and sells from a phone-sized page
// opened through another address of this machine (a phone on the shop's network). Any console
// error of the page fails the step, except the browser's own notes about 4xx answers of /api/
// routes (refusals are answers by design). Screenshots go to test-artifacts/ui-staff/.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { makeSteps } from './steps.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const exe = process.argv[2];
if (!exe || !existsSync(exe)) {
  console.error('usage: node tests/ui/staff.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-staff');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 850 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const home = mkdtempSync(join(tmpdir(), 'apotrax-staff-ui-'));
cpSync(join(dirname(exe), 'ui'), join(home, 'ui'), { recursive: true });
const child = spawn(exe, ['--headless'], {
  env: { ...process.env, APOTRAX_HOME: home, APOTRAX_PORT: '0', XDG_CONFIG_HOME: join(home, 'config'), ZARVIK_API_BASE: 'http://127.0.0.1:9/' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let output = '';
const url = await new Promise((resolveUrl, reject) => {
  const timer = setTimeout(() => reject(new Error(`engine did not announce its address within 20 s:\n${output}`)), 20000);
  child.stdout.on('data', (chunk) => {
    output += chunk.toString();
    const m = /Local engine listening at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
    if (m) {
      clearTimeout(timer);
      resolveUrl(m[1]);
    }
  });
  child.stderr.on('data', (c) => { output += c.toString(); });
  child.on('exit', (code) => {
    clearTimeout(timer);
    reject(new Error(`engine exited early with ${code}:\n${output}`));
  });
});
const port = new URL(url).port;

// Another address of this machine stands in for a phone on the shop's network.
const otherAddress = Object.values(networkInterfaces()).flat()
  .find((a) => a && a.family === 'IPv4' && !a.internal && !a.address.startsWith('127.'))?.address || '';

async function engineJson(method, path, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Zvk-Token'] = token;
  const res = await fetch(new URL(path, url), { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

// One product with stock, made before staff access is on.
const product = await engineJson('POST', '/api/product', {
  skuCode: 'PCM-500', productName: 'Paracetamol 500mg', sellPriceKES: 50, initQty: 200, initBatchNo: 'P1', initExpiryDate: '2031-01-31',
});
assert.equal(product.status, 200, JSON.stringify(product.body));
// The outlet's own details: a new outlet's counter asks for them before the first sale.
const outlet = await engineJson('POST', '/api/settings', { outletName: 'Mji Chemists', phoneEmail: '0712 345678', licensePinInfo: 'PPB Reg No. P123 | KRA PIN P051234567A' });
assert.equal(outlet.status, 200, JSON.stringify(outlet.body));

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

async function visibleNav(page) {
  return page.locator('.sidenav li:not([hidden]) .nav-link').evaluateAll((links) => links.map((a) => a.dataset.screen));
}

const shot = (page, name) => page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

try {
  const desk = await browser.newContext({ viewport: DESKTOP });
  const page = await desk.newPage();
  watchConsole(page);
  // The idle lock is driven by the page's own timers; the test moves its clock.
  await page.clock.install();
  await page.goto(`${url}#/staff`);
  await page.locator('#screen-staff').waitFor({ state: 'visible' });

  await step('staff access stays off until an owner account has a PIN, and says so in plain words', page, async () => {
    assert.ok(await page.locator('#staff-chip').isHidden(), 'no account shown while staff access is off');
    await waitText(page.locator('#staff-users .staff-user'), 'No PIN');
    await page.locator('#staff-enabled').check();
    await page.locator('#staff-save').click();
    await waitText(page.locator('#screen-staff .msg-error'), 'Set a 4-8 digit PIN on your Owner / Administrator account before turning on Staff Access.');
    // A PIN that is not 4-8 digits never leaves the page.
    await page.locator('#staff-users .staff-user').first().locator('[name=pin]').fill('12');
    await page.locator('#staff-save').click();
    await waitText(page.locator('#screen-staff .msg-error'), 'must be 4 to 8 digits');
    const config = await engineJson('GET', '/api/zarvik/rbac/config');
    assert.equal(config.body.enabled, false);
  });

  await step('the owner sets a PIN, adds a cashier and turns staff access on', page, async () => {
    await page.locator('#staff-users .staff-user').first().locator('[name=pin]').fill('1234');
    await page.locator('#staff-add-user').click();
    const added = page.locator('#staff-users .staff-user').last();
    await added.locator('[name=name]').fill('Wanjiru Kamau');
    await added.locator('[name=username]').fill('wanjiru');
    await added.locator('[name=roleId]').selectOption('cashier');
    await added.locator('[name=pin]').fill('2580');
    await page.locator('#staff-autolock').fill('1');
    await page.locator('#staff-save').click();
    await waitText(page.locator('#screen-staff .staff-state'), 'On');
    await waitText(page.locator('#staff-chip'), 'Admin / Owner');
    await waitText(page.locator('#staff-audit tbody'), 'Updated staff users, roles & screen permissions');
    // PINs are never shown back: the page knows only that one is set.
    const config = await engineJson('GET', '/api/zarvik/rbac/config');
    assert.equal(config.body.enabled, true);
    assert.deepEqual(config.body.users.map((u) => [u.name, u.hasPin, 'pinHash' in u]), [['Admin / Owner', true, false], ['Wanjiru Kamau', true, false]]);
    assert.equal(await page.locator('#staff-users [name=pin]').evaluateAll((inputs) => inputs.map((i) => i.value).join('')), '');
    await shot(page, 'desktop-01-staff-screen');
  });

  await step('signing out shows the sign-in; a wrong PIN typed on the keyboard is refused in plain words', page, async () => {
    await page.locator('#sign-out').click();
    await page.locator('#signin').waitFor({ state: 'visible' });
    assert.deepEqual(await page.locator('#signin .signin-user strong').allTextContents(), ['Admin / Owner', 'Wanjiru Kamau']);
    await page.locator('#signin .signin-user:has-text("Wanjiru")').click();
    await page.locator('#signin-pin').waitFor({ state: 'visible' });
    await page.keyboard.type('1111');
    await page.keyboard.press('Enter');
    await waitText(page.locator('#signin .msg-error'), 'Incorrect PIN. Please try again.');
    await shot(page, 'desktop-02-signin-wrong-pin');
  });

  await step('the cashier signs in with the PIN pad and sees only the front-desk screens', page, async () => {
    for (const key of ['2', '5', '8', '9']) await page.locator(`#signin .pin-key[data-key="${key}"]`).click();
    await page.locator('#signin .pin-key[data-key="back"]').click();
    await page.locator('#signin .pin-key[data-key="0"]').click();
    assert.equal(await page.locator('#signin-pin').inputValue(), '2580');
    await page.locator('#signin-submit').click();
    await page.locator('#signin').waitFor({ state: 'hidden' });
    await waitText(page.locator('#staff-chip'), 'Wanjiru Kamau');
    await waitText(page.locator('#staff-chip'), 'Cashier / Front Desk');
    // The front-desk views, messages and devices from the role's "hardware" tab, customers from its "customers" tab.
    assert.deepEqual(await visibleNav(page), ['dashboard', 'counter', 'sales', 'refills', 'messages', 'customers', 'devices', 'system']);
    // The hidden screens' addresses lead nowhere, with a word why.
    await page.evaluate(() => { location.hash = '#/settings'; });
    await waitText(page.locator('.toast', { hasText: 'cannot open' }), 'Your account cannot open that screen.');
    assert.ok(await page.locator('#screen-settings').count() === 0 || await page.locator('#screen-settings').isHidden());
    // System tabs follow the role's suite tabs: the cashier's list names none of these.
    await page.evaluate(() => { location.hash = '#/system?tab=integrations'; });
    await page.locator('#screen-system').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('#system-tab-notifications')?.getAttribute('aria-selected') === 'true');
    assert.deepEqual(await page.locator('#screen-system [role=tab]:not([hidden])').evaluateAll((t) => t.map((b) => b.dataset.tab)), ['notifications']);
    assert.ok(await page.locator('#system-integrations').isHidden(), 'the integration settings stay closed');
    // Buttons of actions the role may not take are not offered.
    await page.evaluate(() => { location.hash = '#/sales'; });
    await page.locator('#screen-sales').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.body.classList.contains('rbac-no-canExport')), true);
    // The cashier's role does not see financial figures: the takings stay off the dashboard.
    await page.evaluate(() => { location.hash = '#/dashboard'; });
    await page.locator('#screen-dashboard').waitFor({ state: 'visible' });
    assert.ok(await page.locator('section[aria-labelledby=dash-money]').isHidden(), 'takings hidden');
    assert.ok(await page.locator('section[aria-labelledby=dash-counts]').isVisible());
    assert.equal(await page.evaluate(() => document.body.classList.contains('rbac-no-canCreate')), false);
    await shot(page, 'desktop-03-cashier');
  });

  await step('a page left open meets the engine\'s refusals in plain words', page, async () => {
    const owner = (await engineJson('POST', '/api/zarvik/rbac/login', { userId: 'usr-admin', pin: '1234' })).body.token;
    const setWanjiru = async (changes) => {
      const config = (await engineJson('GET', `/api/zarvik/rbac/config?token=${owner}`)).body;
      const users = config.users.map((u) => (u.name === 'Wanjiru Kamau' ? { ...u, ...changes } : u));
      const saved = await engineJson('POST', '/api/zarvik/rbac/save', { token: owner, users });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
    };
    await page.evaluate(() => { location.hash = '#/counter'; });
    await page.locator('#screen-counter').waitFor({ state: 'visible' });
    await page.locator('#counter-search').fill('Paracetamol');
    await page.locator('#counter-results .result').first().click();
    await page.locator('.mode[data-mode="Cash"]').click();
    // The owner makes the account read-only while this page still offers the sale: the change
    // ends the session, and the next try asks for a sign-in in the engine's words.
    await setWanjiru({ roleId: 'viewer' });
    await page.locator('#complete-sale').click();
    await page.locator('#signin').waitFor({ state: 'visible' });
    await waitText(page.locator('#signin-reason'), 'Please sign in with your staff account to perform this action.');
    // Suspended: the account is not offered at the sign-in.
    await setWanjiru({ roleId: 'cashier', active: false });
    await page.reload();
    await page.locator('#sign-in').click();
    await page.locator('#signin').waitFor({ state: 'visible' });
    assert.deepEqual(await page.locator('#signin .signin-user strong').allTextContents(), ['Admin / Owner'], 'a suspended account is not offered');
    await shot(page, 'desktop-04-signin-after-refusal');
    await setWanjiru({ active: true });
    // The till reads without a session, so after a reload the header offers the sign-in.
    await page.reload();
    await page.locator('#sign-in').click();
    await page.locator('#signin').waitFor({ state: 'visible' });
    await page.locator('#signin .signin-user:has-text("Wanjiru")').click();
    await page.locator('#signin-pin').fill('2580');
    await page.keyboard.press('Enter');
    await page.locator('#signin').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.cart-line').count(), 0);
  });

  await step('after the idle minutes the page locks and the session ends', page, async () => {
    const token = await page.evaluate(() => sessionStorage.getItem('apotrax.staffToken'));
    assert.ok(token, 'signed in');
    await page.clock.fastForward('01:10');
    await page.locator('#signin').waitFor({ state: 'visible' });
    await waitText(page.locator('#signin-reason'), 'Locked after 1 idle minute');
    const config = await engineJson('GET', `/api/zarvik/rbac/config?token=${token}`);
    assert.equal(config.body.currentUser, null, 'the engine no longer knows the session');
    await shot(page, 'desktop-05-locked');
  });
  await desk.close();

  // ---- a phone on the shop's network --------------------------------------------------------------
  if (!otherAddress) {
    console.log('skip - this machine has no IPv4 address besides loopback, so no phone can be played');
  } else {
    const phoneUrl = `http://${otherAddress}:${port}/`;
    const phoneContext = await browser.newContext({ viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const phone = await phoneContext.newPage();
    watchConsole(phone);

    await step('a phone opens the page and is asked to sign in before anything else', phone, async () => {
      await phone.goto(phoneUrl);
      await phone.locator('#signin').waitFor({ state: 'visible' });
      assert.deepEqual(await phone.locator('#signin .signin-user strong').allTextContents(), ['Admin / Owner', 'Wanjiru Kamau']);
      const refused = await phone.evaluate(async () => (await fetch('/api/state')).status);
      assert.equal(refused, 401, 'no reads from another device without a session');
      await phone.screenshot({ path: join(artifacts, 'phone-01-signin.png') });
    });

    await step('a signed-in cashier sells from the phone-sized page', phone, async () => {
      await phone.locator('#signin .signin-user:has-text("Wanjiru")').tap();
      for (const key of ['2', '5', '8', '0']) await phone.locator(`#signin .pin-key[data-key="${key}"]`).tap();
      await phone.locator('#signin-submit').tap();
      await phone.locator('#signin').waitFor({ state: 'hidden' });
      await phone.evaluate(() => { location.hash = '#/counter'; });
      await phone.locator('#screen-counter').waitFor({ state: 'visible' });
      await phone.locator('#counter-search').fill('Paracetamol');
      await phone.locator('#counter-results .result').first().tap();
      await phone.locator('.mode[data-mode="Cash"]').tap();
      await phone.locator('#complete-sale').tap();
      const dialog = phone.locator('dialog.docview[open]');
      await dialog.waitFor();
      const receipt = (await dialog.locator('[data-receipt-no]').textContent()).trim();
      assert.match(receipt, /^PHM-\d{4}-\d{4}$/);
      const width = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= PHONE.width, `no sideways scroll: ${width}px`);
      await phone.screenshot({ path: join(artifacts, 'phone-02-sold.png') });
      await dialog.locator('button:has-text("Done")').tap();
      const audit = await engineJson('GET', '/api/zarvik/rbac/config');
      assert.equal(audit.body.auditLog.length, 0, 'no audit log without a session');
    });

    await step('signing out on the phone brings the sign-in back', phone, async () => {
      await phone.locator('#sign-out').tap();
      await phone.locator('#signin').waitFor({ state: 'visible' });
      const refused = await phone.evaluate(async () => (await fetch('/api/state')).status);
      assert.equal(refused, 401);
    });
    await phoneContext.close();
  }
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
