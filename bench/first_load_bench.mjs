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
//
// Then the layout shift (CLS) of the chat after signing in, from the login
// form until the chat is at rest with a finished conversation on screen (its
// Markdown rendered, the agent chips shown): on the throttled phone and,
// beside it, on an unthrottled 1280x800 desktop. Goal: at most 0.05 (0.35
// on the phone where this was first measured).
import { spawnSync } from 'node:child_process';
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  freePort,
  layoutShift,
  measureLayoutShift,
  startServer,
  stopServer,
  throttleLikeAPhone,
  waitForServer,
} from '../tests/web/harness.mjs';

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

// A server with the fake agent and a project whose chat holds a finished
// conversation (written straight into the store); each run signs in through
// the login form in a new browser and measures until the chat is at rest.
async function chatShift(browser, dir) {
  const fakes = join(repo, 'tests', 'fakes');
  const work = join(dir, 'work'), data = join(dir, 'data'), bin = join(dir, 'bin'), project = join(dir, 'project');
  for (const d of [join(work, 'config', 'agents'), data, bin, project]) mkdirSync(d, { recursive: true });
  copyFileSync(join(fakes, 'agents', 'claude'), join(bin, 'claude'));
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    'password: "bench-pass"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n',
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );
  const s = await startServer({ binary, work, data, tmp: dir, env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: dir } });
  try {
    await waitForServer(s.base, s.server, 30000);
    const login = await fetch(`${s.base}/login`, { method: 'POST', body: JSON.stringify({ password: 'bench-pass' }) });
    let cookies = [(login.headers.get('set-cookie') ?? '').split(';')[0]];
    const chosen = await fetch(`${s.base}/api/project`, {
      method: 'POST',
      headers: { Cookie: cookies.join('; '), 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: project }),
    });
    cookies = [...cookies, ...chosen.headers.getSetCookie().map((c) => c.split(';')[0]).filter((c) => /_fernlathe_project=./.test(c))];
    const made = await fetch(`${s.base}/api/ai/sessions`, {
      method: 'POST',
      headers: { Cookie: cookies.join('; '), 'Content-Type': 'application/json' },
      body: JSON.stringify({ agentId: 'acp' }),
    });
    const sid = (await made.json()).sessionId;
    const answer = JSON.stringify({
      blocks: [
        {
          type: 'text',
          text:
            '# Plan\n\nThe change touches **three** files:\n\n| File | Change |\n|---|---|\n| a.ts | parser |\n| b.ts | tests |\n\n' +
            '```ts\nexport const answer = 42;\n```\n\n- [x] Read the code\n- [ ] Run the tests\n\n' +
            'Some closing words that wrap over a few lines on a phone, as answers usually do.',
        },
      ],
    }).replaceAll("'", "''");
    const sql =
      '.timeout 10000\n' +
      'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) ' +
      'INSERT INTO chat_history (project_path, role, content, session_id, backend) ' +
      `SELECT '${project}', CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, ` +
      `CASE WHEN i % 2 = 1 THEN 'question ' || i ELSE '${answer}' END, '${sid}', 'claude' FROM n;\n`;
    const r = spawnSync('sqlite3', [join(data, 'FernLathe.db')], { input: sql, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);

    const one = async (options, throttled) => {
      const context = await browser.newContext(options);
      try {
        await measureLayoutShift(context);
        const page = await context.newPage();
        if (throttled) await throttleLikeAPhone(context, page);
        await page.goto(`${s.base}/login`);
        await page.locator('input[type=password]').fill('bench-pass');
        await page.locator('button[type=submit]').click();
        await page.locator('.msg-assistant .md table').last().waitFor({ timeout: 120000 });
        await page.locator('.chips-row .chip').first().waitFor({ timeout: 120000 });
        await page.waitForLoadState('networkidle');
        return await layoutShift(page);
      } finally {
        await context.close();
      }
    };
    const series = async (options, throttled) => {
      const xs = [];
      for (let i = 0; i < runs; i++) xs.push(await one(options, throttled));
      return { median: median(xs), worst: Math.max(...xs) };
    };
    return {
      phone: await series({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }, true),
      desktop: await series({ viewport: { width: 1280, height: 800 } }, false),
    };
  } finally {
    await stopServer(s.server);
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

  const shift = await chatShift(browser, join(root, 'chat'));
  const f = (x) => x.toFixed(3);
  console.log(`layout shift of the chat after sign-in, median of ${runs} (worst):`);
  console.log(`  phone, Fast 3G + 4x CPU:  ${f(shift.phone.median)} (${f(shift.phone.worst)})   goal <= 0.05`);
  console.log(`  desktop, unthrottled:     ${f(shift.desktop.median)} (${f(shift.desktop.worst)})   goal <= 0.05`);
  const shiftOk = shift.phone.median <= 0.05 && shift.desktop.median <= 0.05;
  console.log(`goal: CLS of the chat after sign-in at most 0.05: ${shiftOk ? 'met' : 'NOT met'}`);
  process.exitCode = ok && shiftOk ? 0 : 1;
} finally {
  await browser.close();
  rmSync(root, { recursive: true, force: true });
}
