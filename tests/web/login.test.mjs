// Browser test of the web client against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/login.test.mjs
//
// Starts the server on a free loopback port with a temporary data folder and a
// working folder holding config/config.yaml with a known password, then drives
// Debian's Chromium (playwright-core, installed by `npm ci --prefix web`)
// through the login page at phone size. Screenshots go to FL_SCREENSHOT_DIR
// (default: fernlathe-web-screenshots in the system's temporary folder). Ends with "N passed, N failed" and a
// non-zero exit code when anything failed.
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, expectConsoleError, guardBrowser, finishSuite, results, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass';

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-test-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  // Auth is exercised from loopback, so the loopback exemption is off; the
  // SSH forwarder would claim a second port, so it is off too.
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { port, base, logPath, server } = await startServer({ binary, work, data, tmp });

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    await check('server serves the client files the page relies on', async () => {
      const index = await fetch(`${base}/`);
      assert(index.ok, `GET / answered ${index.status}`);
      assert((index.headers.get('content-type') ?? '').startsWith('text/html'), 'start page is not text/html');
      const html = await index.text();
      const manifest = /<link rel="manifest" href="\/([^"]+)"/.exec(html)?.[1];
      assert(manifest, 'start page links no manifest');
      const m = await fetch(`${base}/${manifest}`);
      assert(m.ok, `manifest answered ${m.status}`);
      const body = await m.json();
      assert(body.start_url === '/' && body.scope === '/' && body.display === 'standalone', 'manifest fields');
      const sw = await fetch(`${base}/sw.js`, { method: 'HEAD' });
      assert(sw.ok && /javascript|octet-stream/.test(sw.headers.get('content-type') ?? ''), 'sw.js is not served as a script');
      for (const icon of ['favicon.png', 'logo.png', ...[16, 32, 48, 64, 128, 180, 256, 512].map((s) => `logo-${s}.png`)]) {
        const r = await fetch(`${base}/assets/${icon}`);
        assert(r.ok, `/assets/${icon} answered ${r.status}`);
        const bytes = new Uint8Array(await r.arrayBuffer());
        assert(bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47, `/assets/${icon} is not a PNG`);
      }
    });

    const context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      locale: 'en-US',
      colorScheme: 'light',
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const passwordField = page.getByLabel('Password', { exact: true });
    const signIn = page.getByRole('button', { name: 'Sign in' });
    const alert = page.getByRole('alert');

    await check('login page shows the password form', async () => {
      await page.goto(`${base}/login`);
      await passwordField.waitFor({ timeout: 10000 });
      await signIn.waitFor();
      await page.screenshot({ path: join(shots, 'login-phone.png') });
    });

    await check('wrong password shows the error text and stays on the login', async () => {
      expectConsoleError(/status of 401/, /\/login$/); // the wrong password
      await passwordField.fill('not-the-password');
      await signIn.click();
      await page.getByText('Wrong password').waitFor({ timeout: 10000 });
      assert((await alert.textContent()).includes('Wrong password'), 'error is not in the alert region');
      assert(await passwordField.isVisible(), 'login form disappeared');
      await page.screenshot({ path: join(shots, 'login-wrong-password.png') });
    });

    await check('right password opens the app shell', async () => {
      await passwordField.fill(password);
      await signIn.click();
      const nav = page.getByRole('navigation', { name: 'Main navigation' });
      await nav.getByRole('link', { name: 'Chat' }).waitFor({ timeout: 10000 });
      for (const tab of ['Files', 'Git', 'Tasks', 'More']) await nav.getByRole('link', { name: tab }).waitFor();
      assert(new URL(page.url()).pathname === '/', `app is at ${page.url()}, not "/"`);
      const cookies = await context.cookies(base);
      assert(
        cookies.some((c) => c.name === `fl${port}_fernlathe_session` && c.httpOnly),
        'no HttpOnly session cookie scoped by port',
      );
      await page.screenshot({ path: join(shots, 'app-phone.png') });
    });

    await check('navigation state survives a reload', async () => {
      await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'More' }).click();
      await page.getByRole('link', { name: 'Settings' }).click();
      assert(new URL(page.url()).searchParams.get('tab') === 'settings', `URL is ${page.url()}`);
      await page.reload();
      await page.getByRole('heading', { name: 'Settings' }).waitFor({ timeout: 10000 });
    });

    await check('settings show the server version from /api/health', async () => {
      const health = await (await fetch(`${base}/api/health`)).json();
      await page.getByTestId('server-version').getByText(health.version, { exact: true }).waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, 'settings-phone.png') });
    });

    await check('no script errors on the page', async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
    await context.close();

    await check('wide screen shows the left rail instead of the tab bar', async () => {
      const wide = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
      const p = await wide.newPage();
      await p.goto(`${base}/login`);
      await p.getByLabel('Password', { exact: true }).fill(password);
      await p.getByRole('button', { name: 'Sign in' }).click();
      const navs = p.getByRole('navigation', { name: 'Main navigation' });
      await navs.first().waitFor({ timeout: 10000 });
      assert((await navs.count()) === 1, 'both navigations are visible');
      await navs.getByRole('link', { name: 'Terminal' }).waitFor();
      await p.screenshot({ path: join(shots, 'app-desktop.png') });
      await wide.close();
    });

    await check('Chinese browser language gives the Chinese login page', async () => {
      const zh = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'zh-CN', colorScheme: 'dark' });
      const p = await zh.newPage();
      await p.goto(`${base}/`);
      await p.getByRole('button', { name: '登录' }).waitFor({ timeout: 10000 });
      await p.screenshot({ path: join(shots, 'login-zh-dark.png') });
      await zh.close();
    });

    // Last, because it blocks logins from loopback for minutes.
    await check('too many failed logins show the back-off text', async () => {
      expectConsoleError(/status of (401|429)/, /\/login$/); // the failed logins and the back-off
      const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
      const p = await ctx.newPage();
      await p.goto(`${base}/login`);
      for (let i = 0; i < 5; i++) {
        const res = await fetch(`${base}/login`, { method: 'POST', body: JSON.stringify({ password: 'wrong' }) });
        assert(res.status === 401, `wrong password ${i + 1} answered ${res.status}`);
      }
      await p.getByLabel('Password', { exact: true }).fill(password);
      await p.getByRole('button', { name: 'Sign in' }).click();
      await p.getByText('Too many failed attempts').waitFor({ timeout: 10000 });
      await p.screenshot({ path: join(shots, 'login-too-many.png') });
      await ctx.close();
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
