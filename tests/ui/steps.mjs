// The steps of a browser test. Each step runs in order and fails on any console error, page error
// or (when watched) Content-Security-Policy violation met while it ran; a failed step is reported
// with a screenshot in `artifacts` and the next ones still run. 4xx answers of /api/ routes are the
// engine's refusals, which steps check for themselves, so they are not console problems.
import { join } from 'node:path';

export function makeSteps(artifacts) {
  const results = [];
  let problems = [];

  async function watchConsole(page, { csp = false } = {}) {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      const where = msg.location()?.url || '';
      if (/^Failed to load resource: the server responded with a status of 4\d\d/.test(text) && where.includes('/api/')) return;
      problems.push(`console error: ${text} (${where})`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    if (!csp) return;
    await page.exposeFunction('__reportCspViolation', (text) => problems.push(`CSP violation: ${text}`));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__reportCspViolation(`${e.effectiveDirective} refused ${e.blockedURI || 'inline code'} (${e.sample || ''})`);
      });
    });
  }

  async function step(name, page, fn) {
    problems = [];
    try {
      await fn();
      await page.waitForTimeout(50);
      if (problems.length) throw new Error(problems.join('\n'));
      results.push({ name, ok: true });
      console.log(`ok - ${name}`);
    } catch (err) {
      results.push({ name, ok: false });
      console.log(`FAILED - ${name}\n${err.stack || err}`);
      await page.screenshot({ path: join(artifacts, `failed-${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}.png`), fullPage: true }).catch(() => {});
    }
  }

  // Prints the tally; the process's exit code.
  function finish() {
    const failed = results.filter((r) => !r.ok);
    console.log(`${results.length - failed.length} of ${results.length} steps passed`);
    return failed.length ? 1 : 0;
  }

  return { results, watchConsole, step, finish };
}
