#!/usr/bin/env node
// Builds the front end into one self-contained page.
//
//   node scripts/build-ui.mjs <out-dir>
//
// writes <out-dir>/index.html (scripts, styles, the icon-font class rules and the app icon
// inlined; nothing is fetched at run time except /fonts/fontawesome.ttf, which the engine serves),
// <out-dir>/fontawesome.ttf (the solid icon font), <out-dir>/app-icon.png and the suite's shell
// assets <out-dir>/zarvik-shell.js and <out-dir>/zarvik-mobile-first.css (served as they are).
import { build } from 'esbuild';
import { readFileSync, writeFileSync, mkdirSync, copyFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const uiDir = join(root, 'ui');
const srcDir = join(uiDir, 'src');
const faDir = join(root, 'node_modules', '@fortawesome', 'fontawesome-free');

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node scripts/build-ui.mjs <out-dir>');
  process.exit(2);
}

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

// Only the icons the sources name are given class rules: every `fa-name` token and every quoted
// string that is the name of a free solid icon. A name that is no free solid icon fails the build
// when written as `fa-name`, so a typo cannot leave an empty square on screen.
function iconRules(sources) {
  const families = JSON.parse(readFileSync(join(faDir, 'metadata', 'icon-families.json'), 'utf8'));
  const codes = new Map();
  for (const [name, meta] of Object.entries(families)) {
    const free = meta.familyStylesByLicense?.free || [];
    if (!free.some((f) => f.family === 'classic' && f.style === 'solid')) continue;
    codes.set(name, meta.unicode);
    for (const alias of meta.aliases?.names || []) codes.set(alias, meta.unicode);
  }
  const used = new Set();
  const unknown = new Set();
  const helperClasses = new Set(['fa-solid']);
  for (const text of sources) {
    for (const m of text.matchAll(/\bfa-([a-z0-9]+(?:-[a-z0-9]+)*)/g)) {
      if (helperClasses.has(m[0])) continue;
      if (codes.has(m[1])) used.add(m[1]);
      else unknown.add(m[1]);
    }
    for (const m of text.matchAll(/['"`]([a-z0-9]+(?:-[a-z0-9]+)*)['"`]/g)) if (codes.has(m[1])) used.add(m[1]);
  }
  if (unknown.size) {
    throw new Error(`icon names not in the free solid set: ${[...unknown].join(', ')}`);
  }
  return [...used].sort().map((name) => `.fa-${name}{--fa:"\\${codes.get(name)}"}`).join('');
}

const sourceFiles = listFiles(srcDir);
const jsSources = sourceFiles.filter((f) => f.endsWith('.js')).map((f) => readFileSync(f, 'utf8'));

const js = await build({
  entryPoints: [join(srcDir, 'main.js')],
  bundle: true,
  write: false,
  format: 'iife',
  target: ['chrome100', 'safari15', 'firefox100'],
  minify: true,
  legalComments: 'none',
});
const css = await build({
  entryPoints: [join(srcDir, 'styles', 'main.css')],
  bundle: true,
  write: false,
  minify: true,
  target: ['chrome100', 'safari15', 'firefox100'],
  loader: { '.css': 'css' },
});

const appIconSvg = readFileSync(join(uiDir, 'app-icon.svg'), 'utf8').trim();
const iconDataUri = `data:image/svg+xml;base64,${Buffer.from(appIconSvg).toString('base64')}`;

const fontFace =
  "@font-face{font-family:'Font Awesome 6 Free';font-style:normal;font-weight:900;font-display:block;" +
  "src:url('/fonts/fontawesome.ttf') format('truetype')}";

const script = js.outputFiles[0].text.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');
const style = (fontFace + iconRules(jsSources) + css.outputFiles[0].text).replace(/<\/(style)/gi, '<\\/$1');

const template = readFileSync(join(srcDir, 'index.html'), 'utf8');
const page = template
  .replace('/*__STYLE__*/', () => style)
  .replace('/*__SCRIPT__*/', () => script)
  .replaceAll('__APP_ICON__', () => iconDataUri);
if (page.includes('__STYLE__') || page.includes('__SCRIPT__')) throw new Error('index.html template lost a placeholder');

mkdirSync(outDir, { recursive: true });
writeFileSync(join(outDir, 'index.html'), page);
copyFileSync(join(faDir, 'webfonts', 'fa-solid-900.ttf'), join(outDir, 'fontawesome.ttf'));
copyFileSync(join(uiDir, 'app-icon.png'), join(outDir, 'app-icon.png'));
for (const name of ['zarvik-shell.js', 'zarvik-mobile-first.css']) copyFileSync(join(uiDir, 'shell', name), join(outDir, name));
console.log(`front end written to ${join(outDir, 'index.html')} (${Math.round(page.length / 1024)} KiB)`);
