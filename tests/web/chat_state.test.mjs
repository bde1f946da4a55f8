// Browser test of what the client keeps and recovers, against the real
// server binary behind a small TCP proxy the test controls (cutting it drops
// every connection at once and refuses new ones, as a lost network does).
//
//   FL_BINARY=build/fernlathe node tests/web/chat_state.test.mjs
//
// At 390x844 (touch) and 1280x800: a project switch opens the new project's
// chat; drafts survive tab switches, reloads and another chat; Stop puts
// the queued follow-ups back; tool calls run until their result; a network
// cut or a reload during an answer resumes it whole; a second tab follows
// the answer live; unsaved file edits and the terminal's typed line are not
// thrown away; read-aloud without an engine says so; the app is back soon
// after a long outage; after a sign-out nothing retries. Agents are
// tests/fakes/fake_acp_agent.py and tests/fakes/fake_agent (slow_tool).
// Ends with "N passed, N failed".
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assert,
  check,
  expectConsoleError,
  finishSuite,
  guardBrowser,
  results,
  sleep,
  startServer,
  stopServer,
  waitForServer,
} from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'state-pass-1';

const sizes = [
  { name: 'phone', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  { name: 'desktop', viewport: { width: 1280, height: 800 } },
];

// A TCP relay to the server. cut() drops every open connection and refuses
// new ones until restore().
function startProxy(target) {
  const open = new Set();
  let down = false;
  const server = net.createServer((client) => {
    if (down) return void client.destroy();
    const upstream = net.connect(target, '127.0.0.1');
    open.add(client);
    open.add(upstream);
    const end = () => {
      client.destroy();
      upstream.destroy();
      open.delete(client);
      open.delete(upstream);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({
        port: server.address().port,
        cut() {
          down = true;
          for (const s of open) s.resetAndDestroy?.() ?? s.destroy();
          open.clear();
        },
        restore() {
          down = false;
        },
        close: () => new Promise((r) => server.close(r)),
      }),
    ),
  );
}

const composer = (page) => page.locator('.composer textarea');
const lastAnswer = (page) => page.locator('.msg-assistant').last();
const banner = (page) => page.getByTestId('connection-banner');

// What the browser logs while the proxy is cut or the server away.
function expectNetworkErrors() {
  expectConsoleError(/net::ERR_|WebSocket connection to .* failed/);
}

async function send(page, text) {
  await composer(page).fill(text);
  await page.getByTestId('send-button').click();
}

async function turnEnds(page, timeout = 30000) {
  await page.getByTestId('send-button').waitFor({ timeout });
}

// The numbers of the "T<n>" words of a ticking answer, in the order shown.
async function ticks(page) {
  const text = await lastAnswer(page).innerText();
  return [...text.matchAll(/\bT(\d+)\b/g)].map((m) => Number(m[1]));
}

function assertWhole(seen, what) {
  for (let i = 0; i < seen.length; i++)
    assert(seen[i] === i, `${what}: the answer reads ${JSON.stringify(seen.slice(Math.max(0, i - 3), i + 3))} around word ${i}`);
}

// Waits until the answer shows T<n> or later.
async function ticksReach(page, n, timeout = 20000) {
  await page.waitForFunction(
    (n) => {
      const el = [...document.querySelectorAll('.msg-assistant')].pop();
      const all = [...(el?.innerText ?? '').matchAll(/\bT(\d+)\b/g)].map((m) => Number(m[1]));
      return all.length && Math.max(...all) >= n;
    },
    n,
    { timeout },
  );
}

async function pickProject(page, dir) {
  const name = dir.split('/').pop();
  const parent = dir.slice(0, dir.length - name.length - 1);
  await page.getByTestId('project-button').click();
  await page.getByRole('dialog').waitFor();
  await page.getByRole('tab', { name: /Browse/ }).click();
  for (const p of parent.split('/').filter(Boolean))
    await page.getByRole('dialog').getByRole('button', { name: p, exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name, exact: true }).click();
  await page.getByTestId('browse-path').getByText(dir, { exact: true }).waitFor();
  await page.getByTestId('use-folder').click();
  await page.getByRole('dialog').waitFor({ state: 'detached', timeout: 10000 });
  await page.getByTestId('project-name').getByText(name, { exact: true }).waitFor({ timeout: 10000 });
}

async function newChat(page, agent) {
  const compact = page.locator('.new-chat-compact');
  if (await compact.isVisible()) await compact.click();
  else await page.getByTestId('new-chat').click();
  await page.getByRole('dialog').getByRole('radio', { name: agent }).click();
  const before = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
  await page.getByTestId('start-chat').click();
  await page.waitForFunction((b) => sessionStorage.getItem('fernlathe-chat-session') !== b, before, { timeout: 10000 });
  await page.getByText('Say what you want to do').waitFor({ timeout: 10000 });
}

// Through the rail, or on a phone the tab bar (shown once the keyboard is
// closed).
async function goTo(page, area) {
  await page.evaluate(() => document.activeElement?.blur());
  const nav = page.getByRole('navigation', { name: 'Main navigation' });
  const link = nav.first().getByRole('link', { name: area, exact: true });
  if (await link.isVisible()) return link.click();
  await nav.last().getByRole('link', { name: area, exact: true }).click();
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-state-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const projectsDir = join(tmp, 'projects');
  const projects = {};
  for (const s of sizes)
    for (const p of ['alpha', 'beta']) projects[`${p}-${s.name}`] = join(projectsDir, `${p}-${s.name}`);
  for (const d of [join(work, 'config', 'agents'), data, bin, ...Object.values(projects)]) mkdirSync(d, { recursive: true });
  for (const d of Object.values(projects)) writeFileSync(join(d, 'README.md'), '# notes\n\nfirst line\n');
  const gate = join(tmp, 'tool-gate');
  const slowTool = join(bin, 'slow-tool');
  writeFileSync(slowTool, `#!/bin/sh\nexec ${join(fakes, 'fake_agent')} --fake-scenario=slow_tool "$@"\n`);
  chmodSync(slowTool, 0o755);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n` +
      `summarize:\n  backend: simple\n  chat_summary: false\nterminal:\n  enabled: true\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\n` +
      `acp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'slowtool.yaml'),
    `id: slowtool\nname: Slow tool\nbackend: claude\ncommand: ${slowTool}\nmodels:\n  - {id: m1, name: M1}\n`,
  );
  const env = { ...process.env, PATH: `/usr/bin:/bin`, HOME: tmp, FAKE_AGENT_TOOL_GATE: gate };
  let srv = await startServer({ binary, work, data, tmp, env });
  const serverPort = srv.port;
  const proxy = await startProxy(serverPort);
  const base = `http://127.0.0.1:${proxy.port}`;
  const direct = `http://127.0.0.1:${serverPort}`;

  async function restartServer(whileDown) {
    await stopServer(srv.server);
    await whileDown?.();
    srv = await startServer({ binary, work, data, tmp, env, port: serverPort });
    await waitForServer(direct, srv.server, 30000);
  }

  let browser;
  try {
    await waitForServer(direct, srv.server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    // A signed-in context (through the proxy) with `project` chosen.
    async function context(size, project) {
      const { name: _n, ...opts } = size;
      const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...opts });
      const res = await ctx.request.post(`${base}/login`, { data: { password } });
      assert(res.status() === 200, `login answered ${res.status()}`);
      await ctx.addCookies([{ name: `fl${serverPort}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
      const page = await ctx.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      return { ctx, page, errors };
    }

    for (const size of sizes) {
      const alpha = projects[`alpha-${size.name}`];
      const beta = projects[`beta-${size.name}`];
      const { ctx, page, errors } = await context(size, alpha);
      const at = (s) => `${size.name}: ${s}`;

      await check(at('a project switch opens the new project’s chat, and its newest one on return'), async () => {
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        await send(page, `hello alpha ${size.name}`);
        await lastAnswer(page).getByText('Hello').waitFor({ timeout: 20000 });
        await turnEnds(page);
        // Beta has no chat yet: a new one; then alpha's, then beta's again.
        for (const [dir, mine, other] of [
          [beta, null, 'hello alpha'],
          [alpha, 'hello alpha', 'hello beta'],
          [beta, 'hello beta', 'hello alpha'],
        ]) {
          await pickProject(page, dir);
          if (mine) await page.locator('.msg-user .bubble', { hasText: mine }).waitFor({ timeout: 10000 });
          else await page.getByText('Say what you want to do').waitFor({ timeout: 10000 });
          await page.locator('.chips-row .chip.static', { hasText: 'Fake ACP' }).waitFor({ timeout: 10000 });
          assert(!(await page.locator('.msg-user .bubble', { hasText: other }).count()), `the chat still shows “${other}”`);
          assert(!(await page.getByText('Access denied').count()), 'the chat says "Access denied"');
          if (!mine) {
            await send(page, `hello beta ${size.name}`);
            await lastAnswer(page).getByText('Hello').waitFor({ timeout: 20000 });
            await turnEnds(page);
          }
          await page.waitForFunction(() => document.querySelector('.chat-title')?.textContent?.trim(), null, { timeout: 10000 });
        }
      });

      await check(at('a draft survives a tab switch, a reload and another chat'), async () => {
        const draft = `half a thought ${size.name}`;
        await composer(page).fill(draft);
        await goTo(page, 'Git');
        await composer(page).waitFor({ state: 'detached', timeout: 10000 });
        await goTo(page, 'Chat');
        await composer(page).waitFor({ timeout: 10000 });
        assert((await composer(page).inputValue()) === draft, `after a tab switch the composer holds “${await composer(page).inputValue()}”`);
        await page.reload();
        await page.locator('.msg-user .bubble', { hasText: 'hello beta' }).waitFor({ timeout: 15000 });
        assert((await composer(page).inputValue()) === draft, `after a reload the composer holds “${await composer(page).inputValue()}”`);
        const first = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
        await newChat(page, /Fake ACP/);
        assert((await composer(page).inputValue()) === '', 'a new chat starts with the other chat’s draft');
        // The first chat, opened again from the list, has its draft back.
        if (size.isMobile) await page.getByTestId('sessions-button').click();
        await page.getByTestId('session-list').locator('.session-row').nth(1).click();
        await page.waitForFunction((id) => sessionStorage.getItem('fernlathe-chat-session') === id, first, { timeout: 10000 });
        await page.locator('.msg-user .bubble', { hasText: 'hello beta' }).waitFor({ timeout: 10000 });
        assert((await composer(page).inputValue()) === draft, `the first chat’s composer holds “${await composer(page).inputValue()}”`);
        await composer(page).fill('');
      });

      await check(at('Stop puts the queued follow-ups back into the composer'), async () => {
        await send(page, 'slow');
        await lastAnswer(page).getByText('working').waitFor({ timeout: 20000 });
        await composer(page).fill('first follow-up');
        await page.getByTestId('queue-button').click();
        await page.getByTestId('queue').getByText('first follow-up').waitFor({ timeout: 10000 });
        await composer(page).fill('second follow-up');
        await page.getByTestId('queue-button').click();
        await page.getByTestId('queue').getByText('second follow-up').waitFor({ timeout: 10000 });
        await page.getByTestId('stop-button').click();
        await page.getByTestId('queue-restored').waitFor({ timeout: 10000 });
        await turnEnds(page);
        const text = await composer(page).inputValue();
        assert(text === 'first follow-up\n\nsecond follow-up', `the composer holds “${text}”`);
        assert(!(await page.getByTestId('queue').count()), 'the queue is still shown');
        await composer(page).fill('');
      });

      await check(at('a tool call is shown running until its result arrives'), async () => {
        rmSync(gate, { force: true });
        await newChat(page, /Slow tool/);
        await send(page, 'run the tests');
        const card = lastAnswer(page).getByTestId('tool-card');
        await card.waitFor({ timeout: 20000 });
        // The call's input is complete, its result is held back by the gate.
        await card.locator('.tool-status', { hasText: 'running' }).waitFor({ timeout: 5000 });
        assert((await card.locator('.tool-status').innerText()) === 'running', 'the call is not shown running');
        writeFileSync(gate, '');
        await card.locator('.tool-status', { hasText: 'done' }).waitFor({ timeout: 15000 });
        await lastAnswer(page).getByText('Tool finished').waitFor({ timeout: 15000 });
        await turnEnds(page);
      });

      await check(at('a network cut during an answer resumes it whole'), async () => {
        expectNetworkErrors();
        await newChat(page, /Fake ACP/);
        await send(page, 'ticks 70');
        await ticksReach(page, 3);
        const sid = await page.evaluate(() => sessionStorage.getItem('fernlathe-chat-session'));
        proxy.cut();
        await banner(page).waitFor({ timeout: 10000 });
        // The answer goes on on the server while the network is away.
        const cookie = (await ctx.cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ');
        for (;;) {
          const res = await fetch(`${direct}/api/ai/chat?session_id=${sid}&limit=5`, { headers: { Cookie: cookie } });
          const body = await res.json();
          const content = body.messages?.at(-1)?.content ?? '';
          if (/\bT20\b/.test(content)) break;
          await sleep(200);
        }
        proxy.restore();
        await banner(page).waitFor({ state: 'detached', timeout: 15000 });
        await ticksReach(page, 30);
        const seen = await ticks(page);
        assert(!(await lastAnswer(page).getByText('TICKS DONE').count()), 'the turn ended before the check');
        assertWhole(seen, 'after the cut');
        await turnEnds(page, 30000);
      });

      await check(at('a reload in the first second of an answer resumes it whole'), async () => {
        await send(page, 'ticks 30');
        await page.getByTestId('stop-button').waitFor({ timeout: 10000 });
        await page.reload();
        await ticksReach(page, 8);
        const seen = await ticks(page);
        assertWhole(seen, 'after the reload');
        await turnEnds(page, 30000);
      });

      await check(at('a second tab on the same chat follows the answer live, and so does the sender'), async () => {
        const other = await ctx.newPage();
        await other.goto(`${base}/`);
        await other.locator('.msg-user .bubble', { hasText: 'ticks 30' }).waitFor({ timeout: 15000 });
        await send(page, 'ticks 60');
        // Both read the stream: the answer grows word by word in each, long
        // before the turn ends, and neither is told another device has it.
        for (const p of [page, other]) {
          await p.locator('.msg-user .bubble', { hasText: 'ticks 60' }).waitFor({ timeout: 15000 });
          await ticksReach(p, 3);
          const a = await ticks(p);
          await ticksReach(p, Math.max(...a) + 2, 5000);
          assert(!(await lastAnswer(p).getByText('TICKS DONE').count()), 'the answer was only shown once it ended');
          assert(!(await p.getByText('being watched on another device').count()), 'a tab was told another device has the answer');
        }
        assertWhole(await ticks(other), 'the second tab');
        await turnEnds(page, 30000);
        await other.close();
      });

      await check(at('read-aloud without a configured engine says so and links to its settings'), async () => {
        expectConsoleError(/status of 503/, /\/api\/tts\/generate$/);
        await page.locator('.msg-assistant').first().getByTestId('read-aloud').getByRole('button', { name: 'Read aloud' }).click();
        const note = page.getByTestId('read-aloud-engine');
        await note.waitFor({ timeout: 10000 });
        assert(/needs a speech engine/.test(await note.innerText()), `the note says “${await note.innerText()}”`);
        assert(!(await page.getByText('The connection was lost before the audio was ready').count()), 'it blames the connection');
        await note.getByRole('link', { name: 'Speech settings' }).click();
        await page.getByRole('heading', { name: 'Speech', exact: true }).waitFor({ timeout: 10000 });
        await page.waitForFunction(() => {
          const h = [...document.querySelectorAll('.settings-heading')].find((e) => e.textContent === 'Speech');
          const r = h?.getBoundingClientRect();
          return r && r.top >= 0 && r.top < innerHeight;
        }, null, { timeout: 5000 });
      });

      await check(at('unsaved file edits are not dropped by the tab bar or the rail'), async () => {
        await goTo(page, 'Files');
        await page.getByText('README.md', { exact: true }).first().click();
        await page.getByTestId('edit-button').click();
        const editor = page.locator('.cm-content');
        await editor.waitFor({ timeout: 15000 });
        await editor.click();
        await page.keyboard.type('an unsaved line ');
        let asked = '';
        page.once('dialog', async (d) => {
          asked = d.message();
          await d.dismiss();
        });
        await goTo(page, 'Chat');
        assert(asked === 'Discard your unsaved changes?', `leaving asked “${asked}”`);
        assert((await editor.innerText()).includes('an unsaved line'), 'the edit is gone after staying');
        page.once('dialog', (d) => d.accept());
        await goTo(page, 'Chat');
        await composer(page).waitFor({ timeout: 10000 });
      });

      await check(at('no script errors'), async () => {
        assert(errors.length === 0, errors.join('\n'));
      });
      await ctx.close();
    }

    // ---- long outages, sign-out and a restarted server ----
    for (const size of sizes) {
      const { ctx, page, errors } = await context(size, projects[`alpha-${size.name}`]);
      const at = (s) => `${size.name}: ${s}`;

      await check(at('after a long outage the app is back within a few seconds of the server'), async () => {
        expectNetworkErrors();
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        proxy.cut();
        await banner(page).waitFor({ timeout: 10000 });
        // Long enough for every retry to have backed off as far as it goes.
        const cutAt = Date.now();
        while (Date.now() - cutAt < 20000) await sleep(250);
        proxy.restore();
        const back = Date.now();
        await banner(page).waitFor({ state: 'detached', timeout: 30000 });
        const took = Date.now() - back;
        console.log(`     back ${took} ms after the server answered again`);
        assert(took <= 3800, `the app came back only ${took} ms after the server`);
      });

      await check(at('the terminal keeps a typed line that a restart did not run'), async () => {
        expectNetworkErrors();
        const term = await ctx.newPage();
        await term.goto(`${base}/?tab=terminal`);
        await term.locator('.term-dot.on').waitFor({ timeout: 20000 });
        await term.locator('.term-host').click();
        await term.keyboard.type('echo kept-$((6*7))');
        await term.waitForFunction(() => /echo kept-/.test((document.querySelector('.term-host .xterm-rows')?.innerText ?? '').replace(/\n/g, '')), null, {
          timeout: 10000,
        });
        await restartServer();
        await term.getByTestId('shell-lost').waitFor({ timeout: 30000 });
        await term.waitForFunction(() => /echo kept-\$\(\(6\*7\)\)/.test((document.querySelector('.term-host .xterm-rows')?.innerText ?? '').replace(/\n/g, '')), null, {
          timeout: 10000,
        });
        await term.locator('.term-host').click();
        await term.keyboard.press('Enter');
        await term.waitForFunction(() => /kept-42/.test((document.querySelector('.term-host .xterm-rows')?.innerText ?? '').replace(/\n/g, '')), null, {
          timeout: 10000,
        });
        await term.close();
      });

      await check(at('a session that ended brings the login back and stops the live updates'), async () => {
        expectConsoleError(/401|WebSocket/);
        expectNetworkErrors();
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        await page.getByText('Live updates off').waitFor({ state: 'detached', timeout: 10000 });
        let sockets = 0;
        page.on('websocket', () => sockets++);
        // The session ends (as a password change elsewhere ends it) and the
        // connection drops: the event hub's reconnect is refused.
        const project = (await ctx.cookies()).filter((c) => /fernlathe_project/.test(c.name));
        await ctx.clearCookies();
        await ctx.addCookies(project);
        proxy.cut();
        proxy.restore();
        await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: 15000 });
        const atLogin = sockets;
        // The hub retried after 1 s and then 2 s before: three seconds of
        // the login screen show whether anything still retries.
        const shown = Date.now();
        while (Date.now() - shown < 3000) await sleep(250);
        assert(sockets === atLogin, `${sockets - atLogin} event connections were tried after the sign-out`);
        await page.getByLabel('Password', { exact: true }).fill(password);
        await page.getByRole('button', { name: 'Sign in' }).click();
        await composer(page).waitFor({ timeout: 15000 });
        await page.getByText('Live updates off').waitFor({ state: 'detached', timeout: 10000 });
      });

      await check(at('no script errors'), async () => {
        assert(errors.length === 0, errors.join('\n'));
      });
      await ctx.close();
    }
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await proxy.close();
    await stopServer(srv.server);
  }
  return finishSuite(tmp, srv.logPath);
}

process.exitCode = await main();
