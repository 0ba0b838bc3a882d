#!/usr/bin/env node
// Renders ui/app-icon.svg into ui/app-icon.png (256 px) and ui/app-icon.ico (16, 32, 48 and 256 px
// PNG entries) with the system Chromium. Run after changing the drawing; the results are committed.
//
//   node ui/tools/make-icon.mjs
import { chromium } from 'playwright-core';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const svg = readFileSync(join(uiDir, 'app-icon.svg'), 'utf8');
const profile = mkdtempSync(join(tmpdir(), 'apotrax-icon-'));

const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
});
try {
  const page = browser.pages()[0] || (await browser.newPage());
  const render = async (size) => {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">
      <img src="data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}" width="${size}" height="${size}" style="display:block"></body></html>`);
    await page.waitForFunction(() => document.images[0].complete);
    return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  };
  const sizes = [16, 32, 48, 256];
  const images = [];
  for (const size of sizes) images.push(await render(size));
  writeFileSync(join(uiDir, 'app-icon.png'), images[sizes.indexOf(256)]);

  // ICO: 6-byte header, one 16-byte entry per image, then the PNG data of each.
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(sizes.length, 4);
  const entries = [];
  let offset = 6 + 16 * sizes.length;
  sizes.forEach((size, i) => {
    const e = Buffer.alloc(16);
    e.writeUInt8(size >= 256 ? 0 : size, 0);
    e.writeUInt8(size >= 256 ? 0 : size, 1);
    e.writeUInt8(0, 2);
    e.writeUInt8(0, 3);
    e.writeUInt16LE(1, 4);
    e.writeUInt16LE(32, 6);
    e.writeUInt32LE(images[i].length, 8);
    e.writeUInt32LE(offset, 12);
    offset += images[i].length;
    entries.push(e);
  });
  writeFileSync(join(uiDir, 'app-icon.ico'), Buffer.concat([header, ...entries, ...images]));
  console.log('wrote ui/app-icon.png and ui/app-icon.ico');
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
