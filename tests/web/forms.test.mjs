// Browser test of the web client's forms against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/forms.test.mjs
//
// At 390x844 (touch) and 1280x800: a new password the server would refuse
// is said at its field before anyone is asked to sign every device out; a
// schedule is checked as it is typed; Tasks and Settings name agents by
// their names; a restart shows one banner, not two; after a password change
// the login says why it is back. The server restarts itself (with
// FERNLATHE_NO_SUPERVISOR, through its sentinel) on the same port; the
// relaunched copy is ended at the end. Ends with "N passed, N failed".
import { createRequire } from 'node:module';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, expectConsoleError, finishSuite, guardBrowser, results, signIn, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const passwords = ['forms-pass-1', 'forms-pass-2', 'forms-pass-3'];

const sizes = [
  ['phone', { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }],
  ['desktop', { viewport: { width: 1280, height: 800 } }],
];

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
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-forms-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const project = join(tmp, 'projects', 'forms-app');
  for (const d of [join(work, 'config', 'agents'), data, bin, project]) mkdirSync(d, { recursive: true });
  copyFileSync(join(fakes, 'agents', 'claude'), join(bin, 'claude'));
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${passwords[0]}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );

  const env = { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp, FERNLATHE_NO_SUPERVISOR: '1' };
  const { port, base, logPath, server } = await startServer({ binary, work, data, tmp, env });
  let browser;
  let password = passwords[0];
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] }));

    const device = async (options) => {
      const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...options });
      const res = await ctx.request.post(`${base}/login`, { data: { password } });
      assert(res.status() === 200, `login answered ${res.status()}`);
      await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
      return ctx;
    };
    const made = await (await device(sizes[1][1])).request.post(`${base}/api/tasks`, {
      data: { name: 'Nightly check', cron_expr: '0 3 * * *', agent_id: 'acp', prompt: 'check the build' },
    });
    assert(made.status() === 200 || made.status() === 201, `creating a task answered ${made.status()}`);

    for (const [label, options] of sizes) {
      const ctx = await device(options);
      const page = await ctx.newPage();
      const passwordCalls = [];
      page.on('request', (r) => r.url().endsWith('/api/config/password') && passwordCalls.push(r.url()));
      const field = (name) => page.locator('.settings-field', { has: page.getByLabel(name, { exact: true }) });
      try {
        await check(`${label}: a new password the server would refuse is said at its field, before any confirmation`, async () => {
          await page.goto(`${base}/?tab=settings`);
          const cases = [
            ['short1', 'The new password needs at least 8 characters.'],
            ['no digits here', 'The new password needs a letter and a digit.'],
            ['a1' + '密'.repeat(24), 'The new password may have at most 72 bytes.'],
          ];
          for (const [next, said] of cases) {
            await page.getByLabel('Current password', { exact: true }).fill(password);
            await page.getByLabel('New password', { exact: true }).fill(next);
            await page.getByLabel('New password again', { exact: true }).fill(next);
            await page.getByRole('button', { name: 'Change password' }).click();
            await field('New password').getByText(said).waitFor({ timeout: 5000 });
            assert(!(await page.getByText(/Every device is signed out/).count()), `the confirmation was asked for "${next}"`);
          }
          assert(passwordCalls.length === 0, `the password was sent: ${passwordCalls.length} calls`);
        });

        await check(`${label}: Settings offers the default agent by its name`, async () => {
          await page.goto(`${base}/?tab=settings`);
          const select = page.getByLabel('Default agent', { exact: true });
          await select.waitFor({ timeout: 10000 });
          // The agents arrive with the configuration: the option is there once the page shows.
          const text = await select.evaluate((el) => [...el.options].find((o) => o.value === 'acp')?.textContent ?? null);
          assert(text === 'Fake ACP', `the agent is offered as "${text}"`);
        });

        await check(`${label}: a schedule is checked as it is typed, and a task names its agent`, async () => {
          await page.goto(`${base}/?tab=tasks`);
          await page.getByRole('button', { name: 'Nightly check' }).click();
          const agent = page.getByTestId('task-agent');
          await agent.waitFor({ timeout: 10000 });
          assert((await agent.textContent()) === 'Fake ACP', `the task shows its agent as "${await agent.textContent()}"`);
          await page.getByRole('button', { name: 'Edit' }).click();
          const cron = page.getByLabel('Schedule');
          const preview = page.getByTestId('cron-preview');
          for (const [typed, said] of [
            ['61 25 * *', 'Invalid schedule: expected exactly 5 fields, found 4: [61 25 * *]'],
            ['61 25 * * *', 'Invalid schedule: end of range (61) above maximum (59): 61'],
            ['0 0 31 4 *', 'Invalid schedule: never fires: no chosen month has the chosen day of the month: 0 0 31 4 *'],
          ]) {
            await cron.fill(typed);
            assert((await preview.textContent()) === said, `"${typed}" previews as "${await preview.textContent()}"`);
            assert((await cron.getAttribute('aria-invalid')) === 'true', `"${typed}" is not marked invalid`);
          }
          await cron.fill('*/5 * * * *');
          assert((await preview.textContent()) === 'Every 5 minutes', await preview.textContent());
          assert((await cron.getAttribute('aria-invalid')) === null, 'a valid schedule is marked invalid');
          await page.getByRole('button', { name: 'Cancel' }).click();
        });

        await check(`${label}: a restart shows one banner over the content, not two`, async () => {
          // While the server is away the page's calls and its event socket fail.
          expectConsoleError(/net::ERR_(FAILED|CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE)/);
          await page.goto(`${base}/?tab=settings`);
          // Counts the red banners on screen at every change of the page.
          await page.evaluate(() => {
            window.__banners = 0;
            const count = () => {
              const shown = [...document.querySelectorAll('.offline-banner, .settings-banner.restarting')].filter(
                (el) => el.getBoundingClientRect().height > 0 && getComputedStyle(el).display !== 'none',
              ).length;
              window.__banners = Math.max(window.__banners, shown);
            };
            new MutationObserver(count).observe(document.body, { subtree: true, childList: true, attributes: true });
          });
          await page.getByRole('button', { name: 'Restart the server' }).click();
          await page.getByRole('button', { name: 'Confirm' }).click();
          await page.getByText('Restarting the server — reconnecting…').waitFor({ timeout: 10000 });
          await page.getByText('The server is back.').waitFor({ timeout: 60000 });
          const most = await page.evaluate(() => window.__banners);
          assert(most === 1, `${most} red banners at once during the restart`);
        });
      } finally {
        await ctx.close();
      }
    }

    let next = 1;
    for (const [label, options] of sizes) {
      await check(`${label}: after a password change the login says why it is back`, async () => {
        const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...options });
        try {
          const page = await ctx.newPage();
          await signIn(page, base, password);
          await page.goto(`${base}/?tab=settings`);
          const newPassword = passwords[next];
          await page.getByLabel('Current password', { exact: true }).fill(password);
          await page.getByLabel('New password', { exact: true }).fill(newPassword);
          await page.getByLabel('New password again', { exact: true }).fill(newPassword);
          await page.getByRole('button', { name: 'Change password' }).click();
          await page.getByRole('button', { name: 'Confirm' }).click();
          password = newPassword;
          next++;
          await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 15000 });
          const note = page.getByTestId('login-note');
          assert((await note.textContent()) === 'Your password was changed. Sign in again with the new password.', 'the login does not say why');
          await signIn(page, base, password);
          assert((await page.evaluate(() => sessionStorage.getItem('fernlathe-login-note'))) === null, 'the note outlives the sign-in');
        } finally {
          await ctx.close();
        }
      });
    }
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
