// Browser test of the web client's recovery and of what the agent reports,
// against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/recovery.test.mjs
//
// At 390x844 (touch) and 1280x800: a reload in the middle of a streamed
// answer streams again within a second; the network cut while the chat is
// loading comes back without a reload (chunk, history, Markdown); the server
// stopped and started again with the chat and the terminal open, both
// reconnecting, the draft kept; the plan, the context/cost meter, the slash
// commands and the mode the fake agent reports; jump to latest and the
// phone's keyboard. The agent is tests/fakes/fake_acp_agent.py. Ends with
// "N passed, N failed".
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, finishSuite, results, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'recover-pass';

const sizes = [
  { name: 'phone', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  { name: 'desktop', viewport: { width: 1280, height: 800 } },
];

const composer = (page) => page.locator('.composer textarea');
const lastAnswer = (page) => page.locator('.msg-assistant').last();
const banner = (page) => page.getByTestId('connection-banner');

async function send(page, text) {
  await composer(page).fill(text);
  await page.getByTestId('send-button').click();
}

async function turnEnds(page, timeout = 30000) {
  await page.getByTestId('send-button').waitFor({ timeout });
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-recover-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const project = join(tmp, 'projects', 'recover-app');
  for (const d of [join(work, 'config', 'agents'), data, project]) mkdirSync(d, { recursive: true });
  writeFileSync(join(project, 'README.md'), '# recover app\n');
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\n` +
      `acp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );
  const env = { ...process.env, PATH: '/usr/bin:/bin', HOME: tmp };
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });
  let srv = await startServer({ binary, work, data, tmp, env });
  const { port, base } = srv;

  async function restartServer(downMs, whileDown) {
    await stopServer(srv.server);
    await whileDown?.();
    await sleep(downMs);
    srv = await startServer({ binary, work, data, tmp, env, port });
    await waitForServer(base, srv.server, 30000);
  }

  // A signed-in context with the project chosen (through its cookie).
  async function context(size) {
    const { name: _n, ...opts } = size;
    const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...opts });
    const res = await ctx.request.post(`${base}/login`, { data: { password } });
    assert(res.status() === 200, `login answered ${res.status()}`);
    await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    return { ctx, page, errors };
  }

  let browser;
  try {
    await waitForServer(base, srv.server, 30000);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });

    for (const size of sizes) {
      const { ctx, page, errors } = await context(size);
      const at = (s) => `${size.name}: ${s}`;

      await check(at('a reload in the middle of an answer streams again within a second'), async () => {
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        // The chat has settled on its session (a draft typed before is not kept).
        await page.waitForFunction(() => sessionStorage.getItem('fernlathe-chat-session'), null, { timeout: 15000 });
        await send(page, 'ticks 30');
        await lastAnswer(page).getByText('T3').waitFor({ timeout: 20000 });
        // Timed from the moment the reloaded chat asks for its history (the
        // page's own start-up before it depends on the machine's load) to
        // the answer being live again: its caret shown.
        let asked = 0;
        const onRequest = (r) => {
          if (!asked && /\/api\/ai\/chat\?/.test(r.url())) asked = Date.now();
        };
        page.on('request', onRequest);
        const t0 = Date.now();
        await page.reload();
        const loaded = Date.now();
        // The stream is read again when the answer is live (its caret) and
        // grows with words sent after the reload.
        await lastAnswer(page).locator('.caret').waitFor({ timeout: 5000 });
        page.off('request', onRequest);
        const now = Date.now();
        const live = now - asked;
        const before = await lastAnswer(page).innerText();
        const last = Math.max(...[...before.matchAll(/T(\d+)/g)].map((m) => Number(m[1])));
        // Everything shown before the reload is there at once, not only
        // what streams after it.
        assert(last >= 3, `the reloaded answer lacks what was shown before the reload: "${before.slice(0, 200)}"`);
        await lastAnswer(page).getByText(`T${last + 2}`, { exact: false }).waitFor({ timeout: 5000 });
        console.log(
          `     live again ${live} ms after the reloaded chat asked for its history ` +
            `(${now - loaded} ms after the page loaded, ${now - t0} ms after the reload began)`,
        );
        assert(asked > 0, 'the reloaded chat never asked for its history');
        assert(live <= 1000, `the answer was live again only after ${live} ms`);
        assert(!(await page.getByText('being watched on another device').count()), 'the reloaded tab was told another device has it');
        await lastAnswer(page).getByText('TICKS DONE').waitFor({ timeout: 20000 });
        await turnEnds(page);
      });

      await check(at('the plan, usage, commands and mode the agent reports are shown'), async () => {
        await send(page, 'report 2');
        const plan = page.getByTestId('plan');
        await plan.waitFor({ timeout: 20000 });
        const items = await plan.locator('.plan-item').allInnerTexts();
        assert(items.length === 3 && /Read the code/.test(items[0]) && /Write the fix/.test(items[1]), `plan: ${items}`);
        await plan.getByText('1 of 3 done').waitFor();
        assert((await plan.locator('.plan-item').first().getAttribute('class')).includes('plan-completed'), 'the done step is not ticked');
        assert((await plan.locator('.plan-box').first().getAttribute('aria-label')) === 'Done', 'the done step is not said to be done');
        const meter = page.getByTestId('usage-meter');
        await meter.getByText('21%').waitFor({ timeout: 10000 });
        const label = await meter.getAttribute('aria-label');
        assert(/42k of 200k/.test(label) && /\$0\.37/.test(label), `meter label: ${label}`);
        const mode = page.getByRole('combobox', { name: /^Mode \(listed by the agent\)/ });
        const modeValue = () => page.evaluate(() => document.querySelector('select[aria-label^="Mode "]')?.value);
        for (let i = 0; i < 50 && (await modeValue()) !== 'plan'; i++) await sleep(200);
        assert((await modeValue()) === 'plan', `the mode chip shows ${await modeValue()}`);
        assert(/Plan \(current\)/.test(await mode.locator('option:checked').innerText()), 'the current mode is not marked');
        await turnEnds(page);
        // Still there once the turn has ended and after a reload.
        await page.reload();
        await page.getByTestId('usage-meter').getByText('21%').waitFor({ timeout: 15000 });
        await composer(page).fill('/');
        const menu = page.getByTestId('command-menu');
        await menu.getByText('/review').waitFor({ timeout: 5000 });
        await composer(page).fill('/rel');
        await menu.getByText('/release').waitFor();
        assert((await menu.getByRole('option').count()) === 1, 'the menu does not follow what is typed');
        await menu.getByRole('option').first().click();
        assert((await composer(page).inputValue()) === '/release ', `composer holds ${await composer(page).inputValue()}`);
        assert(!(await menu.count()), 'the menu stays open after a pick');
        await composer(page).fill('');
        // A fork goes on with the values its source showed, not "Default".
        const before = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
        await page.locator('.msg-user', { hasText: 'report 2' }).last().getByRole('button', { name: 'Fork from here' }).click();
        await page.waitForFunction((b) => sessionStorage.getItem('fernlathe-chat-session') !== b, before, { timeout: 10000 });
        for (let i = 0; i < 50 && (await modeValue()) !== 'plan'; i++) await sleep(200);
        assert((await modeValue()) === 'plan', `the fork's mode chip shows ${await modeValue()}`);
      });

      await check(at('jump to latest after scrolling up'), async () => {
        await send(page, 'long 300');
        await lastAnswer(page).getByText('END OF LONG ANSWER').waitFor({ timeout: 60000 });
        await turnEnds(page);
        const box = page.getByTestId('messages');
        await box.evaluate((el) => el.scrollTo(0, 0));
        await page.getByTestId('jump-latest').click();
        await page.getByTestId('jump-latest').waitFor({ state: 'detached', timeout: 5000 });
        await page.waitForFunction(
          () => {
            const el = document.querySelector('[data-testid=messages]');
            return el && el.scrollHeight - el.scrollTop - el.clientHeight < 80;
          },
          null,
          { timeout: 5000 },
        );
      });

      if (size.isMobile) {
        await check(at('typing hides the tab bar and keeps the composer in view'), async () => {
          const tabs = page.locator('.tab-bar');
          await composer(page).blur();
          await tabs.waitFor({ state: 'visible', timeout: 3000 });
          const roomBefore = (await page.getByTestId('messages').boundingBox()).height;
          await composer(page).focus();
          await tabs.waitFor({ state: 'hidden', timeout: 3000 });
          const roomTyping = (await page.getByTestId('messages').boundingBox()).height;
          assert(roomTyping > roomBefore, `messages got ${roomTyping}px while typing, ${roomBefore}px before`);
          await composer(page).blur();
          await tabs.waitFor({ state: 'visible', timeout: 3000 });
        });
      }

      await check(at('the network cut while the chat loads comes back without a reload'), async () => {
        // The chat's code and history are not loaded yet when the network goes.
        await page.goto(`${base}/?tab=files`);
        await page.locator('main.content').waitFor({ timeout: 15000 });
        await ctx.setOffline(true);
        await page.getByRole('navigation', { name: 'Main navigation' }).first().getByRole('link', { name: 'Chat' }).click();
        await banner(page).waitFor({ timeout: 5000 });
        await sleep(1500);
        await ctx.setOffline(false);
        await banner(page).waitFor({ state: 'detached', timeout: 15000 });
        await sleep(3000);
        await page.screenshot({ path: join(shots, `recovery-${size.name}-network.png`) });
        console.log('     ' + (await page.locator('main').innerText()).slice(0, 400).replace(/\n/g, ' / '));
        // History back, Markdown rendered (its chunk loaded after all).
        await page.locator('.msg-user .bubble', { hasText: 'long 300' }).last().waitFor({ timeout: 20000 });
        await page.locator('.msg-assistant .md h2').first().waitFor({ timeout: 20000 });
        assert(!(await page.getByText('Failed to fetch').count()), 'a raw "Failed to fetch" is shown');
      });

      await check(at('no script errors'), async () => {
        assert(errors.length === 0, errors.join('\n'));
      });
      await ctx.close();
    }

    // ---- the server restarts with the chat and the terminal open ----
    for (const size of sizes) {
      const { ctx, page, errors } = await context(size);
      const at = (s) => `${size.name}: ${s}`;
      await check(at('a server restart: the chat and the terminal reconnect, the draft is kept'), async () => {
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        const term = await ctx.newPage();
        await term.goto(`${base}/?tab=terminal`);
        await term.locator('.term-dot.on').waitFor({ timeout: 20000 });

        await restartServer(1500, async () => {
          await banner(page).getByText("Can't reach the server — retrying").waitFor({ timeout: 15000 });
          await send(page, 'hello after the restart');
          await page.getByTestId('unsent').waitFor({ timeout: 10000 });
          assert((await composer(page).inputValue()) === 'hello after the restart', 'the draft was lost');
          assert(!(await page.getByText('Failed to fetch').count()), 'a raw "Failed to fetch" is shown');
        });
        await banner(page).waitFor({ state: 'detached', timeout: 20000 });
        // The event hub is connected again (it says so while it is not).
        await page.getByText('Live updates off').waitFor({ state: 'detached', timeout: 10000 });
        await page.getByTestId('send-button').click();
        await lastAnswer(page).getByText('Hello').waitFor({ timeout: 20000 });
        await turnEnds(page);

        await term.locator('.term-dot.on').waitFor({ timeout: 20000 });
        await term.getByTestId('shell-lost').waitFor({ timeout: 5000 });
        assert(!(await term.getByText('could not be opened').count()), 'the terminal says it could not be opened');
        await term.close();
      });
      await check(at('no script errors across the restart'), async () => {
        assert(errors.length === 0, errors.join('\n'));
      });
      await ctx.close();
    }
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(srv.server);
  }
  return finishSuite(tmp, srv.logPath);
}

process.exitCode = await main();
