// Every screen of the web client at phone and desktop size against the real
// server binary, checked the same way: no layout shift of 0.1 or more while
// it loads, tap targets of 44 px, no text under 12 px, text contrast of
// 4.5:1 in light mode, no unexpected console error. Also how the client is
// delivered (compressed copies, cache headers) and a cold visit.
//
//   FL_BINARY=build/fernlathe node tests/web/screens.test.mjs
//
// The server runs with a temporary data folder, port forwarding on, the ACP
// fake agent and a small git project. Screenshots of every screen go to
// FL_SCREENSHOT_DIR (default: fernlathe-web-screenshots in the system's
// temporary folder). Ends with "N passed, N failed".
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assert,
  check,
  finishSuite,
  freePort,
  guardBrowser,
  layoutShift,
  measureLayoutShift,
  results,
  screenFaults,
  sleep,
  startServer,
  stopServer,
  throttleLikeAPhone,
  waitForServer,
} from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'screens-pass';

// Each screen: its query, and what shows that it has loaded.
const screens = [
  { name: 'chat', query: '', ready: (p) => p.locator('.composer textarea').waitFor() },
  { name: 'files', query: '?tab=files', ready: (p) => p.getByText('README.md').first().waitFor() },
  { name: 'git', query: '?tab=git', ready: (p) => p.locator('.git-panel, [data-testid=git-panel]').first().waitFor() },
  { name: 'tasks', query: '?tab=tasks', ready: (p) => p.getByRole('heading', { level: 1 }).first().waitFor() },
  { name: 'terminal', query: '?tab=terminal', ready: (p) => p.locator('.xterm').first().waitFor() },
  { name: 'search', query: '?tab=search', ready: (p) => p.getByRole('heading', { level: 1 }).first().waitFor() },
  { name: 'ports', query: '?tab=ports', ready: (p) => p.getByTestId('ssh-help').waitFor() },
  { name: 'agents', query: '?tab=agents', ready: (p) => p.getByRole('heading', { level: 1 }).first().waitFor() },
  { name: 'more', query: '?tab=more', ready: (p) => p.getByRole('link', { name: 'Ports' }).first().waitFor() },
];

const sizes = [
  { name: 'phone', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  { name: 'desktop', viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 },
];

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-screens-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const project = join(tmp, 'projects', 'screens-app');
  for (const d of [join(work, 'config', 'agents'), data, bin, join(project, 'src')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(project, 'README.md'), '# screens app\n\nA small project.\n');
  writeFileSync(join(project, 'src', 'main.js'), 'export const answer = 42;\n');
  const git = (...a) => execFileSync('git', a, { cwd: project, stdio: 'ignore' });
  git('init', '-q', '-b', 'main');
  git('-c', 'user.name=T', '-c', 'user.email=t@example.com', 'add', '.');
  git('-c', 'user.name=T', '-c', 'user.email=t@example.com', 'commit', '-qm', 'First commit');
  writeFileSync(join(project, 'src', 'main.js'), 'export const answer = 43;\n');
  execFileSync('cp', [join(fakes, 'agents', 'claude'), join(bin, 'claude')]);
  const sshPort = await freePort();
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  port: ${sshPort}\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );

  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { base, port, logPath, server } = await startServer({
    binary,
    work,
    data,
    tmp,
    env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp },
  });
  let browser;
  try {
    await waitForServer(base, server, 30000);
    // "fernlathe.test" leads to the same server, but the page does not know
    // it comes from the server's own machine.
    browser = guardBrowser(
      await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: ['--no-sandbox', '--host-resolver-rules=MAP fernlathe.test 127.0.0.1'],
      }),
    );

    // The session and the project every screen below is shown with.
    const login = await fetch(`${base}/login`, { method: 'POST', body: JSON.stringify({ password }) });
    const session = (login.headers.get('set-cookie') ?? '').split(';')[0];
    const projectSet = await fetch(`${base}/api/project`, {
      method: 'POST',
      headers: { Cookie: session, 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: project }),
    });
    const cookies = [session, ...projectSet.headers.getSetCookie().map((c) => c.split(';')[0])]
      .filter((c) => /=./.test(c))
      .map((c) => {
        const i = c.indexOf('=');
        return { name: c.slice(0, i), value: c.slice(i + 1), domain: '127.0.0.1', path: '/' };
      });

    await check('a cold visit shows the login form without asking the server for a session', async () => {
      const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
      const page = await context.newPage();
      const asked = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/me') asked.push(r.url());
      });
      await page.goto(`http://fernlathe.test:${port}/`);
      await page.getByLabel('Password', { exact: true }).waitFor({ timeout: 10000 });
      assert(asked.length === 0, `asked ${asked.join(', ')}`);
      // Signed in, a reload goes straight to the app.
      await page.getByLabel('Password', { exact: true }).fill(password);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('navigation', { name: 'Main navigation' }).first().waitFor({ timeout: 10000 });
      await page.reload();
      await page.getByRole('navigation', { name: 'Main navigation' }).first().waitFor({ timeout: 10000 });
      assert(asked.length === 1, `asked ${asked.length} times`);
      await context.close();
    });

    await check('the client is sent compressed, hashed files cached for good, the start page revalidated', async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      const answers = [];
      page.on('response', (r) => answers.push(r));
      await page.goto(`${base}/login`);
      await page.getByLabel('Password', { exact: true }).waitFor({ timeout: 10000 });
      const script = answers.find((r) => /\/index-[^/]+\.js$/.test(r.url()));
      const style = answers.find((r) => /\/index-[^/]+\.css$/.test(r.url()));
      const start = answers.find((r) => new URL(r.url()).pathname === '/login');
      assert(script && style && start, `answers: ${answers.map((r) => r.url()).join(', ')}`);
      for (const r of [script, style]) {
        const h = await r.allHeaders();
        assert(h['content-encoding'] === 'br', `${r.url()}: content-encoding ${h['content-encoding']}`);
        assert(h['cache-control'] === 'public, max-age=31536000, immutable', `${r.url()}: cache-control ${h['cache-control']}`);
        assert(h.vary === 'Accept-Encoding', `${r.url()}: vary ${h.vary}`);
      }
      const h = await start.allHeaders();
      assert(h['cache-control'] === 'no-cache', `start page: cache-control ${h['cache-control']}`);
      const sw = await fetch(`${base}/sw.js`);
      assert(sw.headers.get('cache-control') === 'no-cache', `sw.js: ${sw.headers.get('cache-control')}`);
      // A client that takes no compression gets the file as it is.
      const plain = await fetch(script.url(), { headers: { 'Accept-Encoding': 'identity' } });
      assert(!plain.headers.get('content-encoding') && (await plain.text()).length > 1000, 'plain copy');
      await context.close();
    });

    // The layout settles while the pieces arrive slowly: a phone on Fast 3G
    // with a 4x slower CPU, cold cache.
    for (const screen of screens.filter((x) => ['chat', 'files', 'ports', 'git'].includes(x.name))) {
      await check(`throttled cold load of ${screen.name}: layout shift under 0.1`, async () => {
        const context = await browser.newContext({ ...sizes[0], locale: 'en-US', colorScheme: 'light' });
        await context.addCookies(cookies);
        await measureLayoutShift(context);
        const page = await context.newPage();
        await throttleLikeAPhone(context, page);
        await page.goto(`${base}/${screen.query}`, { timeout: 60000 });
        await screen.ready(page);
        await page.waitForLoadState('networkidle', { timeout: 30000 }).catch(() => {});
        await sleep(1000);
        const cls = await layoutShift(page);
        console.log(`     ${screen.name}: layout shift ${cls.toFixed(3)}`);
        await context.close();
        assert(cls < 0.1, `layout shift ${cls.toFixed(3)}`);
      });
    }

    for (const size of sizes) {
      const context = await browser.newContext({ ...size, locale: 'en-US', colorScheme: 'light' });
      await context.addCookies(cookies);
      await measureLayoutShift(context);
      const page = await context.newPage();
      for (const screen of screens) {
        if (screen.name === 'more' && size.name === 'desktop') continue;
        await check(`${screen.name} at ${size.name} size: stable layout, 44 px targets, readable text`, async () => {
          await page.goto(`${base}/${screen.query}`);
          await screen.ready(page);
          // Late arrivals (lists, lazy chunks) get their moment to move things.
          await page.waitForLoadState('networkidle').catch(() => {});
          await sleep(500);
          const cls = await layoutShift(page);
          const faults = await screenFaults(page);
          await page.screenshot({ path: join(shots, `screens-${screen.name}-${size.name}.png`) });
          if (cls >= 0.1) faults.unshift(`layout shift ${cls.toFixed(3)}`);
          assert(faults.length === 0, faults.join('\n'));
        });
      }
      // States a first look does not reach: the project picker, the
      // select mode, a file, git's history and branches, a chat answer.
      const states = [
        {
          name: 'chat with an answer',
          open: async () => {
            await page.goto(`${base}/`);
            if (size.name === 'phone') {
              await page.locator('.composer textarea').fill('markdown please');
              await page.getByTestId('send-button').click();
            }
            await page.locator('.msg-assistant pre').first().waitFor({ timeout: 20000 });
            await page.getByTestId('send-button').waitFor({ timeout: 20000 });
          },
        },
        {
          name: 'project picker',
          open: async () => {
            await page.goto(`${base}/?tab=files`);
            await page.getByTestId('project-button').click();
            await page.getByRole('dialog').getByRole('tab').first().waitFor();
          },
        },
        {
          name: 'files select mode',
          open: async () => {
            await page.goto(`${base}/?tab=files`);
            await page.getByRole('button', { name: 'Select', exact: true }).click();
            await page.locator('input[type=checkbox]').first().waitFor();
          },
        },
        {
          name: 'an open file',
          open: async () => {
            await page.goto(`${base}/?tab=files&file=README.md`);
            await page.getByText('A small project.').waitFor();
          },
        },
        {
          name: 'git history',
          open: async () => {
            await page.goto(`${base}/?tab=git`);
            await page.getByRole('tab', { name: 'History' }).click();
            await page.getByText('First commit').first().waitFor();
          },
        },
        {
          name: 'git branches',
          open: async () => {
            await page.goto(`${base}/?tab=git`);
            await page.getByTestId('branch-chip').click();
            await page.getByTestId('branches').waitFor();
          },
        },
      ];
      for (const state of states) {
        await check(`${state.name} at ${size.name} size: 44 px targets, readable text`, async () => {
          await state.open();
          await sleep(300);
          const faults = await screenFaults(page);
          await page.screenshot({ path: join(shots, `screens-${state.name.replace(/ /g, '-')}-${size.name}.png`) });
          assert(faults.length === 0, faults.join('\n'));
        });
      }
      await context.close();
    }
    await check('a deleted chat comes back with Undo, and is gone for good once the moment is over', async () => {
      const context = await browser.newContext({ ...sizes[1], locale: 'en-US' });
      await context.addCookies(cookies);
      const page = await context.newPage();
      await page.goto(`${base}/`);
      const list = page.getByTestId('session-list');
      const item = list.locator('.session-item').first();
      await item.waitFor({ timeout: 10000 });
      const title = await item.locator('.session-title').textContent();
      const count = () => list.locator('.session-item').count();
      const before = await count();
      const serverList = () => page.evaluate(async () => (await (await fetch('/api/ai/sessions')).json()).sessions);
      const id = (await serverList()).find((x) => x.title === title)?.id;
      assert(id, `no session titled ${title} on the server`);
      const remove = async () => {
        await item.getByRole('button', { name: `Actions for ${title}` }).click();
        await page.getByRole('menuitem', { name: 'Delete' }).click();
      };
      await remove();
      const notice = page.getByRole('status').filter({ hasText: `Deleted “${title}”.` });
      await notice.waitFor();
      assert((await count()) === before - 1, 'the chat stays on the list');
      await notice.getByRole('button', { name: 'Undo' }).click();
      await notice.waitFor({ state: 'detached' });
      await list.locator('.session-title', { hasText: title }).first().waitFor();
      // The server still has it; deleting again without undoing removes it there.
      await remove();
      await notice.waitFor({ state: 'detached', timeout: 10000 });
      let listed = true;
      for (let i = 0; i < 30 && listed; i++) {
        await sleep(100);
        listed = (await serverList()).some((x) => x.id === id);
      }
      assert(!listed, 'the server still lists the deleted chat');
      await context.close();
    });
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
