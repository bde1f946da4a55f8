// Browser test of the Tasks screen against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/tasks.test.mjs
//
// The server runs with a temporary data folder and one command-line agent,
// the fake tests/fakes/fake_agent answering at once. Drives Debian's
// Chromium through the Tasks screen at phone (390x844) and desktop
// (1280x800) sizes in English and Chinese: create with a preset and a
// preview, run now, read the run, continue it in the chat, pause and
// resume, a refused schedule, delete with confirmation. Ends with
// "N passed, N failed" and a non-zero exit code when anything failed.
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, expectConsoleError, guardBrowser, finishSuite, results, signIn, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'tasks-pass';

async function newPage(browser, viewport, locale) {
  const phone = viewport.width < 500;
  const ctx = await browser.newContext({
    viewport,
    deviceScaleFactor: phone ? 2 : 1,
    isMobile: phone,
    hasTouch: phone,
    locale,
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { ctx, page, errors };
}

async function signInZh(page, base) {
  await page.goto(`${base}/login`);
  await page.locator('input[type=password]').fill(password);
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('navigation').first().waitFor({ timeout: 10000 });
}

async function useProject(page, base, project) {
  const r = await page.request.post(`${base}/api/project`, { data: { path: project } });
  assert(r.ok(), `project not selected: ${r.status()}`);
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-tasks-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const project = join(tmp, 'projects', 'nightly-app');
  for (const d of [join(work, 'config', 'agents'), data, bin, project]) mkdirSync(d, { recursive: true });
  const agent = join(bin, 'fake-quick');
  writeFileSync(agent, `#!/bin/sh\nexec ${join(fakes, 'fake_agent')} --fake-scenario=whole "$@"\n`);
  chmodSync(agent, 0o755);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: quick\nport_forward:\n  enabled: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'quick.yaml'),
    `id: quick\nname: Quick agent\nbackend: claude\ncommand: ${agent}\nmodels:\n  - {id: m1, name: M1}\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { base, logPath, server } = await startServer({
    binary,
    work,
    data,
    tmp,
    env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp },
  });

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    // ---- phone, English ----
    const phone = await newPage(browser, { width: 390, height: 844 }, 'en-US');
    const { page } = phone;
    const detail = page.getByTestId('task-detail');

    await check('phone: the Tasks tab opens an empty list', async () => {
      // The chat opened at sign-in may still ask for its history when the
      // project is switched under it.
      expectConsoleError(/status of 403/, /\/api\/ai\/chat\?/);
      await signIn(page, base, password);
      await useProject(page, base, project);
      await page.getByRole('navigation', { name: 'Main navigation' }).last().getByRole('link', { name: 'Tasks' }).click();
      await page.getByRole('heading', { name: 'Tasks', level: 1 }).waitFor({ timeout: 10000 });
      await page.getByText('No scheduled tasks in this project yet').waitFor({ timeout: 10000 });
      assert(new URL(page.url()).searchParams.get('tab') === 'tasks', page.url());
    });

    await check('phone: a preset and a typed schedule are described in words', async () => {
      await page.getByRole('button', { name: 'New task' }).click();
      const form = page.getByTestId('task-form');
      await form.waitFor();
      await page.getByRole('button', { name: 'Weekdays at 09:00' }).click();
      const preview = page.getByTestId('cron-preview');
      assert((await preview.textContent()) === 'Weekdays at 09:00', await preview.textContent());
      await page.getByLabel('Schedule').fill('*/15 * * * *');
      assert((await preview.textContent()) === 'Every 15 minutes', await preview.textContent());
      await page.screenshot({ path: join(shots, 'tasks-form-phone.png'), fullPage: true });
    });

    await check('phone: a schedule that never fires is refused with the reason', async () => {
      expectConsoleError(/status of 400/, /\/api\/tasks$/); // the refused schedule
      await page.getByLabel('Name').fill('Nightly check');
      await page.getByLabel('Prompt').fill('check the build');
      await page.getByLabel('Schedule').fill('0 0 30 2 *');
      await page.getByRole('button', { name: 'Create' }).click();
      const err = page.getByTestId('task-form-error');
      await err.waitFor({ timeout: 10000 });
      assert(/Invalid schedule: .*never fires/.test(await err.textContent()), await err.textContent());
    });

    await check('phone: creating shows the task with its schedule', async () => {
      await page.getByRole('button', { name: 'Weekdays at 09:00' }).click();
      await page.getByRole('button', { name: 'Create' }).click();
      await detail.waitFor({ timeout: 10000 });
      await detail.getByRole('heading', { name: 'Nightly check' }).waitFor();
      await detail.getByText('Weekdays at 09:00').waitFor();
      assert((await detail.getByTestId('task-status').textContent()) === 'Active', 'status chip');
    });

    await check('phone: Run now records a completed, unread run and marks the Tasks tab', async () => {
      await detail.getByRole('button', { name: 'Run now' }).click();
      await detail.getByTestId('executions').getByText('Completed').first().waitFor({ timeout: 30000 });
      await detail.getByTestId('exec-unread').first().waitFor({ timeout: 10000 });
      await page.getByTestId('unread-tasks').last().waitFor({ timeout: 70000 });
      await page.screenshot({ path: join(shots, 'tasks-run-phone.png'), fullPage: true });
    });

    await check('phone: opening a run shows its answer and reads it', async () => {
      await detail.getByTestId('executions').getByRole('button').first().click();
      await detail.getByText('Continue in chat').waitFor();
      await detail.getByTestId('exec-unread').waitFor({ state: 'detached', timeout: 10000 });
    });

    await check('phone: pause and resume', async () => {
      await detail.getByRole('button', { name: 'Pause' }).click();
      await detail.getByTestId('task-status').getByText('Paused').waitFor({ timeout: 10000 });
      await detail.getByRole('button', { name: 'Resume' }).click();
      await detail.getByTestId('task-status').getByText('Active').waitFor({ timeout: 10000 });
    });

    await check('phone: a run continues as a chat', async () => {
      await detail.getByRole('button', { name: 'Continue in chat' }).click();
      await page.waitForURL((u) => !new URL(u).searchParams.get('tab'), { timeout: 10000 });
      const sid = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
      assert(sid && sid.length > 0, `chat session ${sid}`);
      const r = await page.request.get(`${base}/api/ai/chat?session_id=${sid}&limit=10`);
      const body = await r.json();
      assert(body.messages?.length === 2, JSON.stringify(body).slice(0, 300));
      await page.screenshot({ path: join(shots, 'tasks-continued-phone.png') });
    });

    await check('phone: delete asks first, then removes the task', async () => {
      await page.goto(`${base}/?tab=tasks`);
      await page.getByRole('button', { name: 'Nightly check' }).click();
      await detail.getByRole('button', { name: 'Delete' }).click();
      const dialog = page.getByRole('alertdialog');
      await dialog.getByText('Delete the task “Nightly check” and all its runs?').waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await detail.waitFor();
      await detail.getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
      await page.getByText('No scheduled tasks in this project yet').waitFor({ timeout: 10000 });
    });

    await check('phone: no script errors', async () => {
      assert(phone.errors.length === 0, phone.errors.join('\n'));
    });
    await phone.ctx.close();

    // ---- desktop, English ----
    await check('desktop: list and task side by side', async () => {
      const desk = await newPage(browser, { width: 1280, height: 800 }, 'en-US');
      await signIn(desk.page, base, password);
      await useProject(desk.page, base, project);
      const made = await desk.page.request.post(`${base}/api/tasks`, {
        data: { name: 'Hourly tidy', cron_expr: '0 * * * *', agent_id: 'quick', prompt: 'tidy up' },
      });
      assert(made.ok(), `create: ${made.status()}`);
      await desk.page.goto(`${base}/?tab=tasks`);
      await desk.page.getByRole('button', { name: 'Hourly tidy' }).click();
      const list = desk.page.getByTestId('tasks-list');
      const d = desk.page.getByTestId('task-detail');
      await d.waitFor({ timeout: 10000 });
      const a = await list.boundingBox();
      const b = await d.boundingBox();
      assert(b.x > a.x + a.width - 1, `columns overlap: ${JSON.stringify({ a, b })}`);
      await d.getByText('Every hour at minute 0').waitFor();
      await desk.page.screenshot({ path: join(shots, 'tasks-desktop.png') });
      assert(desk.errors.length === 0, desk.errors.join('\n'));
      await desk.ctx.close();
    });

    // ---- Chinese, both sizes ----
    for (const viewport of [
      { width: 390, height: 844 },
      { width: 1280, height: 800 },
    ]) {
      const size = viewport.width < 500 ? 'phone' : 'desktop';
      await check(`${size} zh: the list and the form speak Chinese`, async () => {
        const zh = await newPage(browser, viewport, 'zh-CN');
        await signInZh(zh.page, base);
        await useProject(zh.page, base, project);
        await zh.page.goto(`${base}/?tab=tasks`);
        await zh.page.getByRole('heading', { name: '任务', level: 1 }).waitFor({ timeout: 10000 });
        await zh.page.getByText('每小时第 0 分钟').first().waitFor({ timeout: 10000 });
        await zh.page.getByRole('button', { name: '新建任务' }).click();
        await zh.page.getByRole('button', { name: '工作日 09:00' }).click();
        const preview = zh.page.getByTestId('cron-preview');
        assert((await preview.textContent()) === '工作日 09:00', await preview.textContent());
        await zh.page.screenshot({ path: join(shots, `tasks-zh-${size}.png`), fullPage: true });
        assert(zh.errors.length === 0, zh.errors.join('\n'));
        await zh.ctx.close();
      });
    }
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

process.exit(await main());
