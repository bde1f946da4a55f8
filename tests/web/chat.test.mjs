// Browser test of the chat against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/chat.test.mjs
//
// The server runs with a temporary data folder and one agent, the ACP fake
// tests/fakes/fake_acp_agent.py, whose first prompt word picks what it does
// ("markdown", "tools", "slow", "wait", "permission", "long"). Debian's
// Chromium (playwright-core) drives the chat at 390x844 and 1280x800, and in
// Chinese. Screenshots go to FL_SCREENSHOT_DIR (default:
// fernlathe-web-screenshots in the system's temporary folder). Prints the
// long-task figures of a 2,000-line streamed answer and ends with
// "N passed, N failed".
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { assert, check, guardBrowser, finishSuite, results, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'chat-pass';

async function newPage(browser, viewport, locale = 'en-US') {
  const phone = viewport.width < 500;
  const ctx = await browser.newContext({
    viewport,
    deviceScaleFactor: phone ? 2 : 1,
    isMobile: phone,
    hasTouch: phone,
    locale,
    colorScheme: 'light',
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  return { ctx, page, errors };
}

async function signIn(page, base) {
  await page.goto(`${base}/login`);
  await page.locator('input[type=password]').fill(password);
  await page.locator('button[type=submit]').click();
  await page.locator('main.content').waitFor({ timeout: 15000 });
}

async function pickProject(page, projectDir) {
  const name = projectDir.split('/').pop();
  const parent = projectDir.slice(0, projectDir.length - name.length - 1);
  await page.getByTestId('project-button').click();
  await page.getByRole('dialog').waitFor();
  await page.getByRole('tab', { name: /Browse|浏览/ }).click();
  for (const p of parent.split('/').filter(Boolean)) {
    await page.getByRole('dialog').getByRole('button', { name: p, exact: true }).click();
  }
  await page.getByRole('dialog').getByRole('button', { name, exact: true }).click();
  await page.getByTestId('browse-path').getByText(projectDir, { exact: true }).waitFor();
  await page.getByTestId('use-folder').click();
  await page.getByRole('dialog').waitFor({ state: 'detached', timeout: 10000 });
  await page.getByTestId('project-name').getByText(name, { exact: true }).waitFor({ timeout: 10000 });
}

const composer = (page) => page.locator('.composer textarea');
const lastAnswer = (page) => page.locator('.msg-assistant').last();

async function send(page, text) {
  await composer(page).fill(text);
  await page.getByTestId('send-button').click();
}

// The turn is over when the stop button has turned back into send.
async function turnEnds(page, timeout = 20000) {
  await page.getByTestId('send-button').waitFor({ timeout });
}

// Things a phone user cares about: nothing scrolls sideways and every
// control is big enough for a thumb.
async function phoneChecks(page) {
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
  const small = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('button, a[href], select, textarea, input, summary')) {
      if (el.closest('.md')) continue; // links inside answer text flow with the text
      if (el.closest('[aria-hidden=true]')) continue;
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (!r.width || !r.height || style.visibility === 'hidden') continue;
      if (r.right <= 0 || r.left >= innerWidth || r.bottom <= 0 || r.top >= innerHeight) continue;
      const target = el.closest('label') ?? el;
      const t = target.getBoundingClientRect();
      if (Math.max(r.height, t.height) < 43.5 || Math.max(r.width, t.width) < 43.5)
        out.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}" ${Math.round(r.width)}x${Math.round(r.height)}`);
    }
    return out;
  });
  assert(small.length === 0, `touch targets under 44px: ${small.join('; ')}`);
}

// The page's main-thread tasks while `fn` runs, from a browser trace: each
// with its time by the clock and the time the thread itself ran (ms).
async function mainThreadTasks(browser, page, fn) {
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  let trace;
  try {
    // The mark names the page's main thread in the trace.
    await page.evaluate(() => performance.mark('fl-measure'));
    await fn();
  } finally {
    trace = JSON.parse((await browser.stopTracing()).toString());
  }
  const events = trace.traceEvents;
  const mark = events.find((e) => e.name === 'fl-measure');
  assert(mark, 'the trace has no mark from the page');
  return events
    .filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.pid === mark.pid && e.tid === mark.tid && e.ts >= mark.ts)
    .map((e) => ({ wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 }));
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-chat-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const project = join(tmp, 'projects', 'chat-app');
  for (const d of [join(work, 'config', 'agents'), data, bin, join(project, 'src')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(project, 'README.md'), '# chat app\n');
  writeFileSync(join(project, 'src', 'main.js'), 'console.log(1)\n');
  copyFileSync(join(fakes, 'agents', 'claude'), join(bin, 'claude'));
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\n` +
      `acp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { port, base, logPath, server } = await startServer({ binary, work, data, tmp, env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp } });

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    // Which of the session routes this server serves (the rest of the chat
    // works without them).
    const apiLogin = await fetch(`${base}/login`, { method: 'POST', body: JSON.stringify({ password }) });
    const cookie = (apiLogin.headers.get('set-cookie') ?? '').split(';')[0];
    const projectSet = await fetch(`${base}/api/project`, {
      method: 'POST',
      headers: { Cookie: cookie, 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: project }),
    });
    // The answer sets more than one cookie (the open chat is cleared too):
    // keep the project's.
    const projectCookie =
      projectSet.headers
        .getSetCookie()
        .map((c) => c.split(';')[0])
        .find((c) => /_fernlathe_project=./.test(c)) ?? '';
    const apiHeaders = { Cookie: `${cookie}; ${projectCookie}` };
    const sessionsRoute = (await fetch(`${base}/api/ai/sessions?limit=1`, { headers: apiHeaders })).status === 200;
    const toolRoute = (await fetch(`${base}/api/ai/chat/tool-call?tool_id=x&message_id=1`, { headers: apiHeaders })).status !== 501;
    console.log(`sessions API: ${sessionsRoute ? 'served' : 'not served'}; tool-call detail: ${toolRoute ? 'served' : 'not served'}`);

    // ---- phone ----
    const phone = await newPage(browser, { width: 390, height: 844 });
    const { page } = phone;
    const scripts = [];
    page.on('response', async (res) => {
      if (res.request().resourceType() !== 'script') return;
      try {
        scripts.push({ url: res.url(), gz: gzipSync(await res.body()).length });
      } catch {
        // a body that went away
      }
    });

    await check('phone: sign in, pick the project, the chat opens empty', async () => {
      await signIn(page, base);
      await pickProject(page, project);
      await composer(page).waitFor({ timeout: 15000 });
      await page.getByText('Say what you want to do').waitFor({ timeout: 10000 });
    });

    await check('first load stays under 200 KB of script (gzip)', async () => {
      const total = scripts.reduce((n, s) => n + s.gz, 0);
      console.log(`     first-load script: ${(total / 1024).toFixed(1)} KB gzip in ${scripts.length} files`);
      assert(total < 200 * 1024, `first load is ${total} bytes of gzip script`);
      assert(!scripts.some((s) => /markdown|editor/.test(s.url)), 'a heavy renderer was loaded up front');
    });

    await check('phone: an answer streams in and its Markdown is rendered safely', async () => {
      await send(page, 'markdown');
      await lastAnswer(page).getByText('MARKDOWN DONE').waitFor({ timeout: 20000 });
      await turnEnds(page);
      const answer = lastAnswer(page);
      await answer.locator('h1', { hasText: 'Title' }).waitFor({ timeout: 10000 });
      await answer.locator('pre code .hljs-keyword').first().waitFor({ timeout: 10000 });
      assert((await answer.locator('table td').count()) === 2, 'the table was not rendered');
      const unsafe = await page.evaluate(() => ({
        xss: window.__xss,
        script: document.querySelectorAll('.messages script').length,
        handler: document.querySelectorAll('.messages [onerror]').length,
      }));
      assert(!unsafe.xss && !unsafe.script && !unsafe.handler, `markup from the agent ran or survived: ${JSON.stringify(unsafe)}`);
      const link = answer.locator('a[href="https://example.invalid"]');
      assert((await link.getAttribute('rel'))?.includes('noopener'), 'links open without noopener');
    });

    await check('phone: a tool call shows as a card that opens', async () => {
      await send(page, 'tools');
      const card = lastAnswer(page).getByTestId('tool-card').first();
      await card.waitFor({ timeout: 20000 });
      await turnEnds(page);
      await card.locator('.tool-dot.dot-ok').waitFor({ timeout: 10000 });
      await card.locator('.tool-head').click();
      await card.locator('.tool-detail').waitFor();
      if (toolRoute) {
        // The stored call once the answer is final: reopen it from the reloaded page.
        await page.reload();
        const stored = page.locator('.msg-assistant').last().getByTestId('tool-card').first();
        await stored.locator('.tool-head').click();
        await stored.locator('.tool-detail pre', { hasText: 'ls -la' }).first().waitFor({ timeout: 10000 });
      }
      await page.screenshot({ path: join(shots, 'chat-phone-tool.png') });
    });

    await check('phone: a running turn is cancelled with the stop button', async () => {
      await send(page, 'slow');
      await lastAnswer(page).getByText('working').waitFor({ timeout: 20000 });
      await page.getByTestId('stop-button').click();
      await turnEnds(page);
      await page.locator('.msg-assistant .notice', { hasText: 'Cancelled' }).last().waitFor({ timeout: 10000 });
    });

    await check('phone: a follow-up is queued, shown, and drains when the turn ends', async () => {
      await send(page, 'wait 3 first');
      await lastAnswer(page).getByText('waiting').waitFor({ timeout: 20000 });
      await composer(page).fill('wait 0.1 second');
      await page.getByTestId('queue-button').click();
      const queue = page.getByTestId('queue');
      await queue.getByText('wait 0.1 second').waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, 'chat-phone-queue.png') });
      await queue.waitFor({ state: 'detached', timeout: 20000 });
      await page.locator('.msg-user .bubble', { hasText: 'wait 0.1 second' }).waitFor({ timeout: 10000 });
      await page.locator('.msg-assistant', { hasText: 'WAITED:second' }).waitFor({ timeout: 20000 });
      await turnEnds(page);
      await page.locator('.msg-assistant', { hasText: 'WAITED:first' }).waitFor({ timeout: 10000 });
    });

    await check('phone: a permission request is answered in place', async () => {
      await send(page, 'permission');
      const card = page.getByTestId('permission-card');
      await card.waitFor({ timeout: 20000 });
      await card.getByText('rm x').waitFor();
      await page.screenshot({ path: join(shots, 'chat-phone-permission.png') });
      await phoneChecks(page);
      await card.getByRole('button', { name: 'Once' }).click();
      await card.waitFor({ state: 'detached', timeout: 10000 });
      await page.locator('.msg-assistant', { hasText: 'PERM:selected:once' }).waitFor({ timeout: 20000 });
      await turnEnds(page);
    });

    await check('phone: attachments come from the project', async () => {
      await page.getByRole('button', { name: 'Attach files from the project' }).click();
      const sheet = page.getByRole('dialog');
      await sheet.getByText('README.md').click();
      await sheet.getByRole('button', { name: 'Attach 1' }).click();
      await page.locator('.composer-area .file-chip', { hasText: 'README.md' }).waitFor();
      await send(page, 'hello');
      await page.locator('.msg-user .bubble', { hasText: 'README.md' }).waitFor({ timeout: 10000 });
      await turnEnds(page);
    });

    await check('phone: after a reload the history is there', async () => {
      await page.reload();
      await page.locator('.msg-assistant', { hasText: 'PERM:selected:once' }).waitFor({ timeout: 15000 });
      await page.locator('.msg-user .bubble', { hasText: 'markdown' }).waitFor({ timeout: 10000 });
      await page.locator('.msg-assistant pre code').first().waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, 'chat-phone.png') });
      await phoneChecks(page);
    });

    await check('phone: the sessions drawer lists the chat', async () => {
      await page.getByTestId('sessions-button').click();
      await page.getByTestId('session-list').locator('.session-item').first().waitFor({ timeout: 10000 });
      await sleep(400); // the drawer slides in
      await page.screenshot({ path: join(shots, 'chat-phone-sessions.png') });
      await phoneChecks(page);
      await page.locator('.drawer-close').click();
    });

    if (sessionsRoute) {
      await check('phone: a new chat with the agent picker, and a badge for a chat that finished away', async () => {
        const before = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
        await send(page, 'wait 3 away');
        await lastAnswer(page).getByText('waiting').waitFor({ timeout: 20000 });
        // With the drawer closed, a phone starts a new chat from the top bar.
        await page.locator('.new-chat-compact').click();
        await page.getByRole('dialog').getByRole('radio', { name: /Fake ACP/ }).click();
        await page.getByTestId('start-chat').click();
        await page.getByText('Say what you want to do').waitFor({ timeout: 10000 });
        const after = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
        assert(after && after !== before, 'no new session was opened');
        await page.getByTestId('away-badge').waitFor({ timeout: 20000 });
        const label = await page.getByTestId('sessions-button').getAttribute('aria-label');
        assert(/1 chats finished or waiting for you/.test(label ?? ''), `the badge is not labelled: ${label}`);
        await page.getByTestId('sessions-button').click();
        const done = page.locator('.session-item', { has: page.locator('.badge-done') }).first();
        await done.waitFor({ timeout: 10000 });
        await page.screenshot({ path: join(shots, 'chat-phone-badge.png') });
        // Opening the chat that finished is seeing it: the count goes.
        await done.locator('.session-row').click();
        await page.locator('.msg-assistant', { hasText: 'WAITED:away' }).waitFor({ timeout: 10000 });
        await page.getByTestId('away-badge').waitFor({ state: 'detached', timeout: 5000 });
        await page.reload();
        await page.locator('.msg-assistant', { hasText: 'WAITED:away' }).waitFor({ timeout: 15000 });
        assert(!(await page.getByTestId('away-badge').count()), 'the badge came back for the open chat after a reload');
      });
    }
    await check('phone: no script errors', async () => {
      assert(phone.errors.length === 0, phone.errors.join('\n'));
    });
    await phone.ctx.close();

    // ---- desktop: a long answer, measured ----
    const desk = await newPage(browser, { width: 1280, height: 800 });
    await check('desktop: the chat sits beside the session column', async () => {
      await signIn(desk.page, base);
      await pickProject(desk.page, project);
      await desk.page.locator('.session-column').waitFor();
      await composer(desk.page).waitFor({ timeout: 15000 });
      // The newest chat may be the empty one the phone started: open the
      // first conversation from the column.
      await desk.page.locator('.session-column .session-row', { has: desk.page.locator('.session-title', { hasText: /^markdown$/ }) }).click();
      await desk.page.locator('.msg-user .bubble', { hasText: 'markdown' }).waitFor({ timeout: 15000 });
      await desk.page.locator('.msg-assistant').first().waitFor({ timeout: 15000 });
      await desk.page.screenshot({ path: join(shots, 'chat-desktop.png') });
    });

    await check('desktop: 2,000 streamed lines with 50 tool cards stay responsive', async () => {
      const p = desk.page;
      const t0 = Date.now();
      const tasks = await mainThreadTasks(browser, p, async () => {
        await send(p, 'long 2000 50');
        // A text locator would walk the text of the whole answer on every
        // poll, itself a long task once the answer is long: ask the page
        // instead.
        await p.waitForFunction(
          () => [...document.querySelectorAll('.msg-assistant')].pop()?.textContent.includes('END OF LONG ANSWER'),
          null,
          { timeout: 120000, polling: 250 },
        );
      });
      const streamed = Date.now() - t0;
      await turnEnds(p, 60000);
      const cards = await lastAnswer(p).getByTestId('tool-card').count();
      assert(tasks.length > 0, 'the trace holds no task of the page');
      const longest = (key) => Math.round(Math.max(0, ...tasks.map((t) => t[key])));
      const busy = tasks.filter((t) => t.cpu > 50);
      console.log(
        `     long answer: streamed in ${streamed} ms in ${tasks.length} tasks; over 50 ms of main-thread time: ${busy.length}` +
          ` (longest ${longest('cpu')} ms; by the clock ${tasks.filter((t) => t.wall > 50).length}, longest ${longest('wall')} ms); tool cards: ${cards}`,
      );
      assert(cards === 50, `${cards} tool cards`);
      // Counted by the main thread's own time, so that a loaded machine,
      // which stretches every task by the clock, does not count against the
      // page; still loose, for the page's collections and the odd slow step.
      assert(busy.length <= 10, `${busy.length} tasks over 50 ms of main-thread time while streaming`);
      await p.screenshot({ path: join(shots, 'chat-desktop-long.png') });
    });
    await check('desktop: no script errors', async () => {
      assert(desk.errors.length === 0, desk.errors.join('\n'));
    });
    await desk.ctx.close();

    // ---- Chinese ----
    const zh = await newPage(browser, { width: 390, height: 844 }, 'zh-CN');
    await check('Chinese: the chat speaks Chinese and shows its glyphs', async () => {
      await signIn(zh.page, base);
      await pickProject(zh.page, project);
      await zh.page.locator('.composer textarea[placeholder="向智能体提问…"]').waitFor({ timeout: 15000 });
      await zh.page.getByRole('button', { name: '复制' }).last().waitFor({ timeout: 15000 });
      await zh.page.locator('.msg-assistant').last().locator('.md strong').last().waitFor({ timeout: 15000 });
      await zh.page.screenshot({ path: join(shots, 'chat-phone-zh.png') });
    });
    await zh.ctx.close();

    // ---- a session of 2,000 messages pages its history ----
    const big = await newPage(browser, { width: 1280, height: 800 });
    await check('a 2,000-message history loads a page at a time, older on scroll up', async () => {
      const p = big.page;
      await signIn(p, base);
      await composer(p).waitFor({ timeout: 15000 });
      const sid = await (
        await p.waitForFunction(() => sessionStorage.getItem('fernlathe-chat-session'), null, { timeout: 15000 })
      ).jsonValue();
      // Fixture rows written straight into the store (the server reads them
      // like any others); ids above the existing ones make them the newest.
      const sql =
        '.timeout 10000\n' +
        'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) ' +
        'INSERT INTO chat_history (project_path, role, content, session_id, backend) ' +
        `SELECT (SELECT project_path FROM chat_sessions WHERE id = '${sid}'), ` +
        "CASE WHEN i % 2 = 1 THEN 'user' ELSE 'assistant' END, " +
        "CASE WHEN i % 2 = 1 THEN 'question ' || i ELSE '{\"blocks\":[{\"type\":\"text\",\"text\":\"answer ' || i || '\"}]}' END, " +
        `'${sid}', 'claude' FROM n;\n`;
      const r = spawnSync('sqlite3', [join(data, 'FernLathe.db')], { input: sql, encoding: 'utf8' });
      assert(r.status === 0, `sqlite3 failed: ${r.stderr}`);
      await p.reload();
      await p.locator('.msg-assistant', { hasText: 'answer 2000' }).waitFor({ timeout: 15000 });
      const first = await p.locator('.msg').count();
      assert(first <= 60, `${first} messages rendered at first`);
      for (let i = 0; i < 3; i++) {
        await p.getByTestId('messages').evaluate((el) => (el.scrollTop = 0));
        await sleep(700);
      }
      const later = await p.locator('.msg').count();
      assert(later > first && later < 400, `${later} messages after scrolling up (first ${first})`);
      console.log(`     history: ${first} messages at first, ${later} after three scrolls to the top`);
      await p.screenshot({ path: join(shots, 'chat-desktop-history.png') });
    });
    await big.ctx.close();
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
