// Browser test of the Settings screen against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/settings.test.mjs
//
// Drives Debian's Chromium through the settings at phone and desktop sizes in
// English and Chinese: masked secrets revealed only for editing, a save with
// its unsaved-changes bar, a refusal shown at its field, the restart with
// its reconnecting banner (the relaunched server is ended at the end), and
// last the password change, which signs every session out. Screenshots go to
// FL_SCREENSHOT_DIR (default: fernlathe-web-screenshots in the system's
// temporary folder). Ends with "N passed, N failed" and a non-zero exit code
// when anything failed.
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, expectConsoleError, finishSuite, results, signIn, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass-1';

// Processes whose command line names this test's data folder: the server
// the restart started again is not a child of this test.
function serversOf(data) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').includes(data)) pids.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-settings-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  // Read at start from the working folder; changes go to the file beside
  // the executable (the harness runs it from tmp/server-bin).
  const configPath = join(work, 'config', 'config.yaml');
  const writtenPath = join(tmp, 'server-bin', 'config', 'config.yaml');
  writeFileSync(
    configPath,
    `password: "${password}"\nterminal:\n  enabled: true\nsummarize:\n  backend: api\n  api:\n    base_url: http://127.0.0.1:9\n    key: sk-secret-value-123\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const env = { ...process.env, FERNLATHE_NO_SUPERVISOR: '1' };
  const { base, logPath, server } = await startServer({ binary, work, data, tmp, env });
  const configNow = async (cookieHeader) =>
    (await fetch(`${base}/api/config`, { headers: { Cookie: cookieHeader } })).json();
  const cookieOf = async (ctx) =>
    (await ctx.cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ');

  let browser;
  const pageErrors = [];
  try {
    await waitForServer(base, server, 30000);
    browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });

    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
    const page = await phone.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const field = (label) => page.locator('.settings-field', { has: page.getByLabel(label, { exact: true }) });

    await check('phone: Settings is reached from More and shows every section', async () => {
      await signIn(page, base, password);
      await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'More' }).click();
      await page.getByRole('link', { name: 'Settings' }).click();
      await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 10000 });
      for (const h of ['Server', 'Chat', 'Agents', 'Terminal', 'Speech', 'Search', 'Remote access', 'Password', 'Restart'])
        await page.getByRole('heading', { name: h, exact: true }).waitFor({ timeout: 10000 });
      const health = await (await fetch(`${base}/api/health`)).json();
      await page.getByTestId('server-version').getByText(health.version, { exact: true }).waitFor();
      await page.screenshot({ path: join(shots, 'settings-phone.png') });
    });

    await check('phone: a secret stays masked until it is edited, then can be revealed', async () => {
      const key = field('Summariser API key');
      assert((await page.locator('code', { hasText: 'sk-s***123' }).count()) === 1, 'masked key not shown');
      assert(!(await page.content()).includes('secret-value'), 'the key itself reached the page');
      await page.getByRole('button', { name: 'Change: Summariser API key' }).click();
      const input = page.getByLabel('Summariser API key', { exact: true });
      assert((await input.getAttribute('type')) === 'password', 'new key is not typed hidden');
      await input.fill('sk-typed-new');
      await key.getByRole('button', { name: 'Show' }).click();
      assert((await input.getAttribute('type')) === 'text', 'reveal did not show the key');
      await page.getByRole('region', { name: 'You have unsaved changes.' }).waitFor();
      await key.getByRole('button', { name: 'Cancel' }).click();
      await page.getByRole('region', { name: 'You have unsaved changes.' }).waitFor({ state: 'detached' });
    });

    await check('phone: a change shows the unsaved bar, is saved and applies on the server', async () => {
      await page.getByLabel('Messages per page', { exact: true }).fill('7');
      const bar = page.getByRole('region', { name: 'You have unsaved changes.' });
      await bar.waitFor();
      await page.screenshot({ path: join(shots, 'settings-unsaved-phone.png') });
      await bar.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Saved.', { exact: true }).waitFor({ timeout: 10000 });
      const cfg = await configNow(await cookieOf(phone));
      assert(cfg.chat.page_size === 7, `server has page_size ${cfg.chat.page_size}`);
      assert(readFileSync(writtenPath, 'utf8').includes('page_size: 7'), 'config.yaml not written beside the executable');
    });

    await check('phone: a refused value is shown next to its field', async () => {
      await page.getByLabel('Speed (0.5 – 3)', { exact: true }).fill('5');
      await page.getByRole('button', { name: 'Save' }).click();
      const err = field('Speed (0.5 – 3)').getByText('tts.speed must be between 0.5 and 3.0');
      await err.waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, 'settings-invalid-phone.png') });
    });

    await check('phone: leaving with unsaved changes asks first', async () => {
      let asked = '';
      page.once('dialog', async (d) => {
        asked = d.type();
        await d.dismiss();
      });
      await page.reload().catch(() => {});
      await sleep(500);
      assert(asked === 'beforeunload', `no warning before leaving (got "${asked}")`);
      await page.getByRole('button', { name: 'Discard' }).click();
      await page.getByRole('region', { name: 'You have unsaved changes.' }).waitFor({ state: 'detached' });
    });

    for (const [label, viewport] of [
      ['phone', { width: 390, height: 844 }],
      ['desktop', { width: 1280, height: 800 }],
    ]) {
      await check(`${label}, Chinese: sections and a refusal at its field in Chinese`, async () => {
        const ctx = await browser.newContext({ viewport, locale: 'zh-CN', colorScheme: 'dark' });
        const p = await ctx.newPage();
        p.on('pageerror', (e) => pageErrors.push(String(e)));
        await p.goto(`${base}/login`);
        await p.getByLabel('密码', { exact: true }).fill(password);
        await p.getByRole('button', { name: '登录' }).click();
        await p.getByRole('navigation').first().waitFor({ timeout: 10000 });
        await p.goto(`${base}/?tab=settings`);
        await p.getByRole('heading', { name: '设置', level: 1 }).waitFor({ timeout: 10000 });
        for (const h of ['服务器', '聊天', '智能体', '终端', '语音', '搜索', '远程访问']) await p.getByRole('heading', { name: h, exact: true }).waitFor();
        await p.getByLabel('最近项目显示数', { exact: true }).fill('0');
        await p.getByRole('button', { name: '保存' }).click();
        await p.getByText('无效的值：recent_projects.max_count must be at least 1').waitFor({ timeout: 10000 });
        await p.screenshot({ path: join(shots, `settings-zh-${label}.png`), fullPage: label === 'desktop' });
        await ctx.close();
      });
    }

    // A wrong current password is the user's typing refused, not an expired
    // session: it is said at its field and the user stays signed in.
    for (const [label, opts] of [
      ['phone', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }],
      ['desktop', { viewport: { width: 1280, height: 800 } }],
    ]) {
      await check(`${label}: a wrong current password is shown at its field and keeps the user signed in`, async () => {
        expectConsoleError(/status of 401/, /\/api\/config\/password$/);
        const ctx = await browser.newContext({ ...opts, locale: 'en-US' });
        const p = await ctx.newPage();
        p.on('pageerror', (e) => pageErrors.push(String(e)));
        await signIn(p, base, password);
        await p.goto(`${base}/?tab=settings`);
        await p.getByLabel('Current password', { exact: true }).fill('not the password 1');
        await p.getByLabel('New password', { exact: true }).fill('another pass 77');
        await p.getByLabel('New password again', { exact: true }).fill('another pass 77');
        await p.getByRole('button', { name: 'Change password' }).click();
        await p.getByRole('button', { name: 'Confirm' }).click();
        const current = p.locator('.settings-field', { has: p.getByLabel('Current password', { exact: true }) });
        await current.getByText('The current password is incorrect.').waitFor({ timeout: 10000 });
        assert(!(await p.getByRole('button', { name: 'Sign in' }).count()), 'the wrong password signed the user out');
        // The session itself is untouched: a reload opens the app, not the login.
        await p.reload();
        await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 10000 });
        await ctx.close();
      });
    }

    await check('desktop: restart shows a reconnecting banner until the new server answers', async () => {
      const wide = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
      const p = await wide.newPage();
      p.on('pageerror', (e) => pageErrors.push(String(e)));
      await signIn(p, base, password);
      await p.goto(`${base}/?tab=settings`);
      await p.getByRole('button', { name: 'Restart the server' }).click();
      await p.getByRole('button', { name: 'Confirm' }).click();
      await p.getByText('Restarting the server — reconnecting…').waitFor({ timeout: 10000 });
      await p.screenshot({ path: join(shots, 'settings-restarting-desktop.png') });
      await p.getByText('The server is back.').waitFor({ timeout: 60000 });
      const now = serversOf(data).filter((pid) => pid !== server.pid);
      assert(now.length === 1, `expected one relaunched server, found ${now.length}`);
      // Same data folder: the session from before the restart still counts.
      const cfg = await configNow(await cookieOf(wide));
      assert(cfg.chat.page_size === 7, 'settings lost over the restart');
      await wide.close();
    });

    await check('phone: the password change is confirmed, then every session is back at the login', async () => {
      await page.goto(`${base}/?tab=settings`);
      const newPassword = 'a new pass 2026';
      await page.getByLabel('Current password', { exact: true }).fill(password);
      await page.getByLabel('New password', { exact: true }).fill(newPassword);
      await page.getByLabel('New password again', { exact: true }).fill('something else 1');
      await page.getByRole('button', { name: 'Change password' }).click();
      await page.getByText('The two new passwords differ.').waitFor();
      await page.getByLabel('New password again', { exact: true }).fill(newPassword);
      await page.getByRole('button', { name: 'Change password' }).click();
      await page.getByText('Every device is signed out, this one too.').waitFor();
      await page.screenshot({ path: join(shots, 'settings-password-confirm-phone.png') });
      await page.getByRole('button', { name: 'Confirm' }).click();
      await page.getByText('Password changed. Sign in with the new password.').waitFor({ timeout: 10000 });
      await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 10000 });
      await signIn(page, base, newPassword);
    });

    await check('no script errors on the pages', async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
    console.log(`screenshots: ${shots}`);
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
    for (const pid of serversOf(data)) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    for (let i = 0; i < 100 && serversOf(data).length; i++) await sleep(100);
  }
  return finishSuite(tmp, logPath);
}

process.exitCode = await main();
