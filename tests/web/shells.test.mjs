// Browser test of the terminal's list of open shells against the real server
// binary.
//
//   FL_BINARY=build/fernlathe node tests/web/shells.test.mjs
//
// Every browser that opens the terminal gets a shell of its own, and a shell
// outlives the page that opened it. Two browsers (separate storage, as two
// devices) open the terminal; each must see both shells, take over the
// other's (its scroll-back replayed) and close one it no longer needs, at
// 390x844 (touch) and at 1280x800. Ends with "N passed, N failed".
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, finishSuite, guardBrowser, results, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'shells-pass-1';

const sizes = [
  ['phone', { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }],
  ['desktop', { viewport: { width: 1280, height: 800 } }],
];

async function screenText(page) {
  return page.locator('.term-host .xterm-rows').innerText();
}

// The terminal's rows are redrawn as output comes: read them until the
// pattern shows (xterm offers no event a test can wait on).
async function waitForScreen(page, pattern, timeout = 15000) {
  const end = Date.now() + timeout;
  let text = '';
  while (Date.now() < end) {
    text = await screenText(page);
    if (pattern.test(text)) return text;
    await sleep(150);
  }
  throw new Error(`terminal never showed ${pattern}; it shows:\n${text}`);
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-shells-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const project = join(tmp, 'project');
  for (const d of [join(work, 'config'), data, project]) mkdirSync(d, { recursive: true });
  writeFileSync(join(work, 'config', 'config.yaml'), `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n`);

  const { port, base, logPath, server } = await startServer({ binary, work, data, tmp, env: { ...process.env, HOME: tmp } });
  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] }));

    // A browser of its own (cookies and storage), signed in, with the project.
    const device = async (options) => {
      const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...options });
      const res = await ctx.request.post(`${base}/login`, { data: { password } });
      assert(res.status() === 200, `login answered ${res.status()}`);
      await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
      const page = await ctx.newPage();
      await page.goto(`${base}/?tab=terminal`);
      await page.locator('.term-dot.on').waitFor({ timeout: 20000 });
      const id = await page.evaluate(() => localStorage.getItem('fernlathe-terminal-session'));
      return { ctx, page, id };
    };
    const serverShells = async (ctx) => ((await (await ctx.request.get(`${base}/api/terminal/status`)).json()).sessions ?? []).map((s) => s.id).sort();

    for (const [label, options] of sizes) {
      await check(`${label}: the terminal lists every open shell; one is taken over, another closed`, async () => {
        const a = await device(options);
        const b = await device(options);
        try {
          assert(a.id && b.id && a.id !== b.id, `the two browsers share shell ${a.id}`);
          // Output that only B's shell has.
          await b.page.locator('.term-host').click();
          await b.page.keyboard.type(`echo only_in_b_$((40+2))`);
          await b.page.keyboard.press('Enter');
          await waitForScreen(b.page, /^only_in_b_42$/m);

          await a.page.getByRole('button', { name: 'Shells', exact: true }).click();
          const list = a.page.getByTestId('shell-list');
          for (const id of [a.id, b.id]) await list.locator(`[data-shell="${id}"]`).waitFor({ timeout: 10000 });
          assert((await list.locator(`[data-shell="${a.id}"]`).getAttribute('aria-current')) === 'true', 'the shell on screen is not marked');

          // A takes B's shell over: B's output is replayed on A, B is told.
          await list.locator(`[data-shell="${b.id}"]`).getByRole('button', { name: /^Open the shell/ }).click();
          await waitForScreen(a.page, /^only_in_b_42$/m);
          await a.page.locator('.term-dot.on').waitFor({ timeout: 20000 });
          assert((await a.page.evaluate(() => localStorage.getItem('fernlathe-terminal-session'))) === b.id, 'A does not keep the shell it took over');
          await b.page.getByText('This terminal was opened in another window.').waitFor({ timeout: 10000 });

          // A closes its first shell, which nobody shows any more.
          await a.page.getByRole('button', { name: 'Shells', exact: true }).click();
          await list.locator(`[data-shell="${b.id}"][aria-current=true]`).waitFor({ timeout: 10000 });
          await list.locator(`[data-shell="${a.id}"]`).getByRole('button', { name: /^Close the shell/ }).click();
          await list.locator(`[data-shell="${a.id}"]`).waitFor({ state: 'detached', timeout: 15000 });
          const left = await serverShells(a.ctx);
          assert(left.length === 1 && left[0] === b.id, `the server still runs ${JSON.stringify(left)}`);
          await a.page.screenshot({ path: join(tmp, `shells-${label}.png`) });

          // Closing the one on screen ends it here.
          await list.locator(`[data-shell="${b.id}"]`).getByRole('button', { name: /^Close the shell/ }).click();
          await a.page.getByText('The session has ended.').waitFor({ timeout: 15000 });
          assert((await serverShells(a.ctx)).length === 0, 'a closed shell still runs');
        } finally {
          await a.ctx.close();
          await b.ctx.close();
        }
      });
    }
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
  }
  return finishSuite(tmp, logPath);
}

process.exitCode = await main();
