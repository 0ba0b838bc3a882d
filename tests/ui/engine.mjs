// The engine of a browser test: started headless on a free port with a fresh base folder holding a
// copy of the built ui folder, its maker's service pointed at a closed port unless the test names
// one. Resolves once the engine announces its address; `output` holds what it printed.
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export async function startEngine(exe, name, env = {}) {
  const home = mkdtempSync(join(tmpdir(), `apotrax-${name}-ui-`));
  cpSync(join(dirname(exe), 'ui'), join(home, 'ui'), { recursive: true });
  const child = spawn(exe, ['--headless'], {
    env: { ...process.env, APOTRAX_HOME: home, APOTRAX_PORT: '0', XDG_CONFIG_HOME: join(home, 'config'), ZARVIK_API_BASE: 'http://127.0.0.1:9/', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const engine = { home, child, output: '', url: '' };
  engine.url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`engine did not announce its address within 20 s:\n${engine.output}`)), 20000);
    child.stdout.on('data', (chunk) => {
      engine.output += chunk.toString();
      const m = /Local engine listening at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(engine.output);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.stderr.on('data', (c) => { engine.output += c.toString(); });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`engine exited early with ${code}:\n${engine.output}`));
    });
  });
  return engine;
}
