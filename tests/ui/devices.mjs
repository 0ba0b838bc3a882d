#!/usr/bin/env node
// Browser test of the Devices screen against the real engine.
//
//   node tests/ui/devices.mjs <path of the apotrax-pos executable>
//
// The receipt printer's language and connection are chosen on the Devices screen (a CUPS queue,
// a USB device, a network printer), saved, and shown again after the page is reloaded; the engine's
// stored settings are checked too. At desktop (1366x768) and phone (390x844) widths. Any console
// error of the page fails the step. Screenshots go to test-artifacts/ui-devices/.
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
  console.error('usage: node tests/ui/devices.mjs <apotrax-pos executable>');
  process.exit(2);
}
const artifacts = join(repo, 'test-artifacts', 'ui-devices');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

const DESKTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// ---- engine ------------------------------------------------------------------------------------

const engine = await startEngine(exe, 'devices');
const { home, child, url } = engine;

async function integrations() {
  const res = await fetch(new URL('/api/zarvik/info', url));
  return (await res.json()).integrations || {};
}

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

// The setup form as the page shows it.
const shown = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    connection: $('device-connection').value,
    language: $('device-language').value,
    languageDisabled: $('device-language').disabled,
    queue: $('device-queue').value,
    queueShown: !$('device-queue').closest('.field').hidden,
    device: $('device-target').value,
    deviceShown: !$('device-target').closest('.field').hidden,
    deviceLabel: $('device-target').closest('.field').querySelector('label').textContent,
    paper: $('device-paper').value,
    drawer: $('device-drawer').checked,
  };
});

async function openDevices(page) {
  await page.goto(`${url}#/devices`);
  await page.locator('#screen-devices').waitFor({ state: 'visible' });
  // The form is filled once the suite information is in.
  await page.waitForFunction(() => document.getElementById('device-connection')?.value);
}

async function save(page) {
  await page.locator('#device-setup-save').click();
  await waitText(page.locator('#device-setup .msg-ok, #device-setup .msg-error'), /.+/);
}

async function noSidewaysScroll(page, width) {
  const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(scroll <= width, `no sideways scroll: ${scroll}px at ${width}px`);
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
  await openDevices(page);

  await step('a CUPS queue with its driver: language, queue, paper and drawer saved and shown after a reload', page, async () => {
    assert.equal((await shown(page)).connection, 'cups');
    await page.selectOption('#device-connection', 'cups');
    await page.selectOption('#device-language', 'text');
    await page.fill('#device-queue', 'Receipt_80');
    await page.selectOption('#device-paper', '58');
    await page.check('#device-drawer');
    await save(page);
    await waitText(page.locator('#device-setup .msg-ok'), 'Printer setup saved.');
    const stored = await integrations();
    assert.deepEqual([stored.printerConnection, stored.printerLanguage, stored.defaultPrinter, stored.paperWidth, stored.drawerAfterReceipt],
      ['cups', 'text', 'Receipt_80', '58', true]);
    await page.reload();
    await openDevices(page);
    const form = await shown(page);
    assert.deepEqual(form, { connection: 'cups', language: 'text', languageDisabled: false, queue: 'Receipt_80', queueShown: true,
      device: '', deviceShown: false, deviceLabel: form.deviceLabel, paper: '58', drawer: true });
    await waitText(page.locator('[data-default-printer]'), 'Receipt_80');
    await shot(page, 'desktop-01-cups-text');
  });

  await step('ESC/POS on a raw CUPS queue is saved and shown', page, async () => {
    await page.selectOption('#device-language', 'escpos');
    await page.selectOption('#device-paper', '80');
    await save(page);
    await page.reload();
    await openDevices(page);
    const form = await shown(page);
    assert.equal(form.language, 'escpos');
    assert.equal(form.paper, '80');
    assert.equal((await integrations()).printerLanguage, 'escpos');
  });

  await step('a USB printer device: ESC/POS only, the device path saved and shown after a reload', page, async () => {
    await page.selectOption('#device-connection', 'usb');
    let form = await shown(page);
    assert.equal(form.deviceShown, true);
    assert.equal(form.queueShown, false);
    assert.equal(form.deviceLabel, 'USB device');
    assert.equal(form.language, 'escpos');
    assert.equal(form.languageDisabled, true);
    // A device that is not a device path is refused on the page, nothing saved.
    await page.fill('#device-target', 'lp0');
    await save(page);
    await waitText(page.locator('#device-setup .msg-error'), 'for example /dev/usb/lp0');
    assert.equal((await integrations()).printerConnection, 'cups');
    await page.fill('#device-target', '/dev/usb/lp1');
    await save(page);
    await waitText(page.locator('#device-setup .msg-ok'), 'Printer setup saved.');
    await page.reload();
    await openDevices(page);
    form = await shown(page);
    assert.equal(form.connection, 'usb');
    assert.equal(form.device, '/dev/usb/lp1');
    assert.equal(form.language, 'escpos');
    const stored = await integrations();
    assert.deepEqual([stored.printerConnection, stored.printerDevice, stored.printerLanguage, stored.defaultPrinter],
      ['usb', '/dev/usb/lp1', 'escpos', 'Receipt_80']);
    await shot(page, 'desktop-02-usb');
  });
  await desk.close();

  const phoneContext = await browser.newContext({ viewport: PHONE, isMobile: true, hasTouch: true });
  const phone = await phoneContext.newPage();
  watchConsole(phone);
  await openDevices(phone);

  await step('a network printer on port 9100 from a phone-sized page, saved and shown after a reload', phone, async () => {
    assert.equal((await shown(phone)).connection, 'usb');
    await phone.selectOption('#device-connection', 'network');
    assert.equal((await shown(phone)).deviceLabel, 'Network address');
    await phone.fill('#device-target', 'printer one:9100');
    await phone.locator('#device-setup-save').tap();
    await waitText(phone.locator('#device-setup .msg-error'), 'for example 192.168.1.50');
    await phone.fill('#device-target', '192.168.1.50:9100');
    await phone.locator('#device-setup-save').tap();
    await waitText(phone.locator('#device-setup .msg-ok'), 'Printer setup saved.');
    await noSidewaysScroll(phone, PHONE.width);
    await phone.locator('#device-setup-card').screenshot({ path: join(artifacts, 'phone-01-network.png') });
    await phone.reload();
    await openDevices(phone);
    const form = await shown(phone);
    assert.equal(form.connection, 'network');
    assert.equal(form.device, '192.168.1.50:9100');
    assert.equal(form.language, 'escpos');
    const stored = await integrations();
    assert.deepEqual([stored.printerConnection, stored.printerDevice], ['network', '192.168.1.50:9100']);
    await noSidewaysScroll(phone, PHONE.width);
    await shot(phone, 'phone-02-devices');
  });

  await step('back to a CUPS queue from the phone: the language can be chosen again', phone, async () => {
    await phone.selectOption('#device-connection', 'cups');
    const form = await shown(phone);
    assert.equal(form.languageDisabled, false);
    assert.equal(form.queue, 'Receipt_80');
    await phone.selectOption('#device-language', 'text');
    await phone.locator('#device-setup-save').tap();
    await waitText(phone.locator('#device-setup .msg-ok'), 'Printer setup saved.');
    const stored = await integrations();
    assert.deepEqual([stored.printerConnection, stored.printerLanguage], ['cups', 'text']);
  });
  await phoneContext.close();
} finally {
  await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  rmSync(home, { recursive: true, force: true });
}

process.exit(finish());
