// Printing one document on A4 or on an 80 mm receipt roll.
//
// The document is copied into #print-root, the body is marked with data-printing and a page rule
// for the chosen paper is put in place; the print style sheet then hides everything else. The
// page rule and the copy are removed when the browser reports the end of printing.
//
// The page rule goes into the page's own style sheet through the CSSOM: the page's security
// policy lets only the built style element apply, so a new <style> element would be refused.
import { h, uniquifyIds } from './dom.js';

const MM_PER_PX = 25.4 / 96;

let pageRule = null;

function cleanup() {
  const sheet = pageRule?.parentStyleSheet;
  if (sheet) {
    const at = Array.prototype.indexOf.call(sheet.cssRules, pageRule);
    if (at >= 0) sheet.deleteRule(at);
  }
  pageRule = null;
  document.getElementById('print-root')?.remove();
  delete document.body.dataset.printing;
}

window.addEventListener('afterprint', cleanup);

/**
 * Prints `node` (copied, the original stays in place). paper: 'a4' or 'roll80'.
 * On the roll the page is exactly as long as the document, so the printer cuts once.
 */
export function printDocument(node, paper = 'a4', title = '') {
  cleanup();
  const root = h('div', { id: 'print-root', class: `print-${paper}` });
  root.append(uniquifyIds(node.cloneNode(true)));
  document.body.append(root);
  document.body.dataset.printing = paper;

  let rule;
  if (paper === 'roll80') {
    // Measured while the print layout is active: 72 mm of text width plus 4 mm each side.
    const heightMm = Math.ceil(root.getBoundingClientRect().height * MM_PER_PX) + 12;
    rule = `@page { size: 80mm ${Math.max(heightMm, 60)}mm; margin: 0; }`;
  } else {
    rule = '@page { size: A4 portrait; margin: 10mm; }';
  }
  const sheet = document.querySelector('head > style').sheet;
  pageRule = sheet.cssRules[sheet.insertRule(rule, sheet.cssRules.length)];

  const previousTitle = document.title;
  if (title) document.title = title;
  try {
    window.print();
  } finally {
    document.title = previousTitle;
  }
}
