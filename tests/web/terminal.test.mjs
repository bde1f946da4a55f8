// Browser test of the terminal view against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/terminal.test.mjs
//
// Starts the server on a free loopback port with a temporary data folder and a
// project folder, signs in, and drives Debian's Chromium (playwright-core) at
// phone and desktop size: type a command and read its output, reload and see
// the scroll-back replayed into the same shell, use the key bar and a quick
// command. Screenshots go to FL_SCREENSHOT_DIR (default:
// fernlathe-web-screenshots in the system's temporary folder). Ends with
// "N passed, N failed" and a non-zero exit code when anything failed.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, openSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, guardBrowser, finishSuite, freePort, linkServerBinary, results, sleep, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass';

// The visible text of the terminal (xterm's DOM renderer keeps one element
// per row).
async function screenText(page) {
  return page.locator('.term-host .xterm-rows').innerText();
}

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

const count = (text, needle) => text.split(needle).length - 1;

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-term-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const project = join(tmp, 'project');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  mkdirSync(project);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const logPath = join(tmp, 'server.log');
  const log = openSync(logPath, 'w');
  // HOME is the test folder, so the shell's history stays out of the real home.
  const server = spawn(linkServerBinary(binary, join(tmp, 'server-bin')), ['--port', String(port), '--data-dir', data], {
    cwd: work,
    stdio: ['ignore', log, log],
    env: { ...process.env, HOME: tmp },
  });

  // Signs a browser context in and selects the project through its cookie.
  async function signedInContext(options) {
    const ctx = await browser.newContext({ locale: 'en-US', ...options });
    const res = await ctx.request.post(`${base}/login`, { data: { password } });
    assert(res.status() === 200, `login answered ${res.status()}`);
    await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
    return ctx;
  }

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    const phone = await signedInContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      colorScheme: 'dark',
    });
    const quick = await phone.request.post(`${base}/api/terminal/quick-commands`, {
      data: { label: 'Five', command: 'echo quick_$((2+3))', hidden: false, auto_execute: false },
    });
    assert(quick.status() === 201, `adding a quick command answered ${quick.status()}`);
    const page = await phone.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const connected = page.locator('.term-dot.on');
    let sessionId = '';

    await check('the More tab leads to the terminal, which connects', async () => {
      await page.goto(`${base}/?tab=more`);
      await page.getByRole('link', { name: 'Terminal' }).click();
      assert(new URL(page.url()).searchParams.get('tab') === 'terminal', `URL is ${page.url()}`);
      await connected.waitFor({ timeout: 20000 });
      sessionId = await page.evaluate(() => localStorage.getItem('fernlathe-terminal-session'));
      assert(/^[0-9a-f]{16}$/.test(sessionId ?? ''), `stored session id is ${sessionId}`);
      const keys = await page.getByRole('toolbar', { name: 'Terminal keys' }).getByRole('button').allTextContents();
      for (const k of ['Esc', 'Tab', 'Ctrl', '←', '↑', '↓', '→']) assert(keys.includes(k), `key bar lacks ${k}: ${keys}`);
    });

    await check('typing a command shows its output', async () => {
      await page.locator('.term-host').click();
      await page.keyboard.type('echo fl_$((6*7))');
      await page.keyboard.press('Enter');
      await waitForScreen(page, /^fl_42$/m);
      await page.screenshot({ path: join(shots, 'terminal-phone.png') });
    });

    await check('a reload re-attaches to the same shell and replays its output', async () => {
      await page.reload();
      await connected.waitFor({ timeout: 20000 });
      await waitForScreen(page, /^fl_42$/m);
      const again = await page.evaluate(() => localStorage.getItem('fernlathe-terminal-session'));
      assert(again === sessionId, `session changed from ${sessionId} to ${again}`);
      const status = await (await phone.request.get(`${base}/api/terminal/status`)).json();
      assert(status.session_count === 1, `server holds ${status.session_count} sessions`);
      await page.screenshot({ path: join(shots, 'terminal-phone-replayed.png') });
    });

    await check('the key bar sends keys the phone keyboard lacks', async () => {
      const before = count(await screenText(page), 'fl_42');
      await page.locator('.term-host').click();
      // Up recalls the last command line; Ctrl then "u" would clear it.
      await page.getByRole('button', { name: '↑', exact: true }).click();
      await page.keyboard.press('Enter');
      const end = Date.now() + 15000;
      while (count(await screenText(page), 'fl_42') <= before) {
        assert(Date.now() < end, 'the recalled command did not run');
        await sleep(150);
      }
      const ctrl = page.getByRole('button', { name: 'Ctrl', exact: true });
      await ctrl.click();
      assert((await ctrl.getAttribute('aria-pressed')) === 'true', 'Ctrl does not stay pressed');
      await page.keyboard.type('c');
      assert((await ctrl.getAttribute('aria-pressed')) === 'false', 'Ctrl is still pressed after a key');
      await waitForScreen(page, /\^C/);
    });

    await check('a quick command runs in the shell', async () => {
      await page.getByRole('button', { name: 'Quick commands' }).click();
      await page.getByRole('button', { name: /Five/ }).click();
      await waitForScreen(page, /^quick_5$/m);
      await page.screenshot({ path: join(shots, 'terminal-phone-quick.png') });
    });

    await check('no script errors on the phone page', async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
    await phone.close();

    await check('wide screen: terminal beside the rail, command output and replay', async () => {
      const wide = await signedInContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'light' });
      const p = await wide.newPage();
      const errors = [];
      p.on('pageerror', (e) => errors.push(String(e)));
      await p.goto(`${base}/`);
      await p.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Terminal' }).click();
      await p.locator('.term-dot.on').waitFor({ timeout: 20000 });
      await p.locator('.term-host').click();
      await p.keyboard.type('printf "wide_%s\\n" $((3*3))');
      await p.keyboard.press('Enter');
      await waitForScreen(p, /^wide_9$/m);
      await p.screenshot({ path: join(shots, 'terminal-desktop.png') });
      await p.reload();
      await p.locator('.term-dot.on').waitFor({ timeout: 20000 });
      await waitForScreen(p, /^wide_9$/m);
      assert(errors.length === 0, errors.join('\n'));
      await wide.close();
    });

    console.log(`screenshots: ${shots}`);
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
