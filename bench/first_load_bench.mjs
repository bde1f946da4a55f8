// First load of the web client on a throttled phone (Fast 3G and a 4x slower
// CPU, as the browser tests' throttleLikeAPhone sets them), cold cache, until
// the login form is visible. Measured for the client as the
// server delivers it (compressed copies, hashed files cached for good) and,
// in the same run, for the same files served plain from a "public" folder
// without the compressed copies (the delivery before them). Also a second
// visit with a warm cache.
//
//   node bench/first_load_bench.mjs [build/fernlathe]     (RUNS=5 by default)
//
// The page is opened as http://fernlathe.test:PORT/ (mapped to 127.0.0.1), so
// the client behaves as on a phone, not as on the server's own machine.
//
// Goal: the login form visible sooner than with the plain delivery, with at
// most half the bytes (the plain delivery took 2.8 s where this was first
// measured).
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startServer, stopServer, throttleLikeAPhone, waitForServer } from '../tests/web/harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');
const binary = resolve(process.argv[2] ?? join(repo, 'build', 'fernlathe'));
const runs = Number(process.env.RUNS ?? 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// One visit: ms until the password field is visible and the bytes received.
async function visit(context, base) {
  const page = await context.newPage();
  const cdp = await throttleLikeAPhone(context, page);
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  const start = Date.now();
  await page.goto(`${base}/`, { waitUntil: 'commit' });
  await page.locator('input[type=password]').waitFor({ state: 'visible', timeout: 60000 });
  const ms = Date.now() - start;
  await page.waitForLoadState('load');
  await page.close();
  return { ms, bytes };
}

async function measure(browser, base) {
  const cold = [], warm = [];
  let coldBytes = 0, warmBytes = 0;
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const a = await visit(context, base);
    const b = await visit(context, base);
    cold.push(a.ms);
    warm.push(b.ms);
    coldBytes = a.bytes;
    warmBytes = b.bytes;
    await context.close();
  }
  return { cold: median(cold), warm: median(warm), coldBytes, warmBytes };
}

async function withServer(work, fn) {
  const tmp = mkdtempSync(join(tmpdir(), 'fl-bench-load-'));
  const data = join(tmp, 'data');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  writeFileSync(join(work, 'config', 'config.yaml'), 'password: "bench-pass"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n');
  const s = await startServer({ binary, work, data, tmp, port: await freePort() });
  try {
    await waitForServer(s.base, s.server, 30000);
    return await fn(`http://fernlathe.test:${new URL(s.base).port}`);
  } finally {
    await stopServer(s.server);
    rmSync(tmp, { recursive: true, force: true });
  }
}

const root = mkdtempSync(join(tmpdir(), 'fl-bench-load-work-'));
const browser = await chromium.launch({
  executablePath: process.env.FL_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--host-resolver-rules=MAP fernlathe.test 127.0.0.1'],
});
try {
  // The same client without its compressed copies or cache list, served
  // from a "public" folder: every file goes out as it is.
  const plainWork = join(root, 'plain');
  cpSync(join(repo, 'web', 'dist'), join(plainWork, 'public'), { recursive: true });
  for (const f of readdirSync(join(plainWork, 'public'), { recursive: true }))
    if (/\.(br|gz)$/.test(f) || f === 'immutable.txt') rmSync(join(plainWork, 'public', f));
  const plain = await withServer(plainWork, (base) => measure(browser, base));
  const built = await withServer(join(root, 'built'), (base) => measure(browser, base));

  const kb = (b) => `${(b / 1024).toFixed(0)} KB`;
  console.log(`first load, Fast 3G + 4x CPU, median of ${runs}, until the login form is visible:`);
  console.log(`  plain files (before):       cold ${plain.cold} ms (${kb(plain.coldBytes)}), warm ${plain.warm} ms (${kb(plain.warmBytes)})`);
  console.log(`  compressed + cached (now):  cold ${built.cold} ms (${kb(built.coldBytes)}), warm ${built.warm} ms (${kb(built.warmBytes)})`);
  const ok = built.cold < plain.cold && built.coldBytes * 2 <= plain.coldBytes;
  console.log(`goal: cold load faster than plain with at most half the bytes: ${ok ? 'met' : 'NOT met'}`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await browser.close();
  rmSync(root, { recursive: true, force: true });
}
