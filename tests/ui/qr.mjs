#!/usr/bin/env node
// The page's QR encoder against an independent decoder: every version the encoder can choose,
// with texts of several kinds, is drawn as an image and read back with zbarimg (zbar-tools).
//
//   node tests/ui/qr.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { qrMatrix } = await import(join(repo, 'ui', 'src', 'core', 'qr.js'));

// A greyscale image with the four-module quiet zone, `scale` pixels per module.
function pgm({ size, dark }, scale = 4) {
  const full = (size + 8) * scale;
  const pixels = Buffer.alloc(full * full, 255);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (!dark[y][x]) continue;
      for (let dy = 0; dy < scale; dy++) pixels.fill(0, ((y + 4) * scale + dy) * full + (x + 4) * scale, ((y + 4) * scale + dy) * full + (x + 5) * scale);
    }
  }
  return Buffer.concat([Buffer.from(`P5\n${full} ${full}\n255\n`), pixels]);
}

const cases = [
  'http://192.168.1.20:18985/',
  'http://127.0.0.1:18985/',
  'A',
  'http://10.0.0.7:18990/?screen=system',
  'ApotraxPOS \u2014 Kisumu branch, till 2 (\u00e9\u20ac)',
];
// Lengths that land in every version from 1 to 10.
for (const n of [14, 15, 26, 27, 42, 43, 62, 63, 84, 85, 106, 107, 122, 123, 152, 153, 180, 181, 213]) {
  cases.push(Array.from({ length: n }, (_, i) => String.fromCharCode(33 + ((i * 7 + n) % 90))).join(''));
}

const folder = mkdtempSync(join(tmpdir(), 'apotrax-qr-'));
let passed = 0;
let failed = 0;
const versions = new Set();
try {
  for (const text of cases) {
    const matrix = qrMatrix(text);
    versions.add(matrix.version);
    const file = join(folder, `qr-${passed + failed}.pgm`);
    writeFileSync(file, pgm(matrix));
    let decoded = '';
    try {
      decoded = execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).replace(/\n$/, '');
    } catch (err) {
      decoded = `<zbarimg failed: ${err.status}>`;
    }
    if (decoded === text && matrix.size === matrix.version * 4 + 17) {
      passed++;
      console.log(`ok - version ${matrix.version}, ${Buffer.byteLength(text)} bytes`);
    } else {
      failed++;
      console.log(`FAILED - version ${matrix.version}: wrote ${JSON.stringify(text)}, read ${JSON.stringify(decoded)}`);
    }
  }
  const missing = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].filter((v) => !versions.has(v));
  if (missing.length) {
    failed++;
    console.log(`FAILED - versions never used: ${missing.join(', ')}`);
  }
  try {
    qrMatrix('x'.repeat(214));
    failed++;
    console.log('FAILED - a text too long for version 10 was accepted');
  } catch (err) {
    if (err instanceof RangeError) passed++;
    else throw err;
  }
} finally {
  rmSync(folder, { recursive: true, force: true });
}
console.log(`\n${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
