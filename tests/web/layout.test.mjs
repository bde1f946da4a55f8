// Browser test of the web client's layout on a phone and a wide screen,
// against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/layout.test.mjs
//
// The server runs with a temporary data folder and the ACP fake
// tests/fakes/fake_acp_agent.py. At 390x844 (touch) and 1280x800 each check
// looks at what a user would see go wrong: a Markdown table breaking its
// words, the copy button over a code line, task lists shown as "[x]",
// session titles cut short with no way to rename them, rows whose last
// item stops short of the right edge, and the chat jumping about while it
// loads after sign-in. Ends with "N passed, N failed".
import { createRequire } from 'node:module';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  assert,
  check,
  finishSuite,
  guardBrowser,
  layoutShift,
  measureLayoutShift,
  results,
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
const password = 'layout-pass-1';

const sizes = [
  ['phone', { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }],
  ['desktop', { viewport: { width: 1280, height: 800 } }],
];

const composer = (page) => page.locator('.composer textarea');

// The chat has its session (a new one is made for a fresh browser, which
// mounts its conversation again) and the agent's chips.
async function chatReady(page) {
  await page.waitForFunction(() => sessionStorage.getItem('fernlathe-chat-session'), null, { timeout: 15000 });
  await page.locator('.chips-row .chip').first().waitFor({ timeout: 15000 });
}

async function send(page, text) {
  await composer(page).fill(text);
  await page.getByTestId('send-button').click();
}

// How far the last visible thing in each row stops short of the row's
// right edge (its padding included), the worst row first. What counts: the
// leaves (text, icons) and the controls within the row as a whole.
async function rightGaps(page, rowSelector) {
  return page.evaluate((sel) => {
    const control = 'button, a, [role=button]';
    const out = [];
    for (const row of document.querySelectorAll(sel)) {
      const box = row.getBoundingClientRect();
      if (!box.width) continue;
      let right = -Infinity;
      for (const el of row.querySelectorAll('*')) {
        const r = el.getBoundingClientRect();
        if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
        const inside = el.parentElement.closest(control);
        if (inside && inside !== row && row.contains(inside)) continue;
        if (!el.matches(control) && el.children.length && el.tagName !== 'svg') continue;
        right = Math.max(right, r.right);
      }
      if (right > -Infinity) out.push({ row: (row.textContent ?? '').trim().slice(0, 30), gap: Math.round(box.right - right) });
    }
    return out.sort((a, b) => b.gap - a.gap);
  }, rowSelector);
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-layout-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  const project = join(tmp, 'projects', 'layout-app');
  for (const d of [join(work, 'config', 'agents'), data, bin, join(project, 'src')]) mkdirSync(d, { recursive: true });
  writeFileSync(join(project, 'README.md'), '# layout app\n');
  writeFileSync(join(project, 'src', 'main.js'), 'console.log(1)\n');
  copyFileSync(join(fakes, 'agents', 'claude'), join(bin, 'claude'));
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\ndefault_agent: acp\nport_forward:\n  enabled: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'acp.yaml'),
    `id: acp\nname: Fake ACP\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 -I ${join(fakes, 'fake_acp_agent.py')}\n`,
  );

  const { port, base, logPath, server } = await startServer({
    binary,
    work,
    data,
    tmp,
    env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp },
  });
  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] }));

    // A browser signed in (through the API) with the project chosen.
    const device = async (options, extra = {}) => {
      const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...options, ...extra });
      const res = await ctx.request.post(`${base}/login`, { data: { password } });
      assert(res.status() === 200, `login answered ${res.status()}`);
      await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
      return ctx;
    };

    for (const [label, options] of sizes) {
      const ctx = await device(options);
      const page = await ctx.newPage();
      try {
        await check(`${label}: answers keep table words whole, code clear of its copy button, task lists as checkboxes`, async () => {
          await page.goto(`${base}/`);
          await chatReady(page);
          await send(page, 'layout');
          const answer = page.locator('.msg-assistant').last();
          await answer.getByText('LAYOUT DONE').waitFor({ timeout: 20000 });
          await page.getByTestId('send-button').waitFor({ timeout: 20000 });
          await answer.locator('.md table').waitFor({ timeout: 10000 });
          await answer.locator('.md pre code').waitFor({ timeout: 10000 });
          const facts = await answer.evaluate((el) => {
            // Every cell holds one word: one line box each, or the word broke.
            const broken = [];
            for (const cell of el.querySelectorAll('.md th, .md td')) {
              const range = document.createRange();
              range.selectNodeContents(cell);
              const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (lines.size > 1) broken.push(cell.textContent);
            }
            const table = el.querySelector('.md table');
            const code = el.querySelector('.md pre code');
            const first = document.createRange();
            first.setStart(code.firstChild, 0);
            first.setEnd(code.firstChild, 9); // "FIRSTLINE"
            const line = first.getBoundingClientRect();
            const button = el.querySelector('.code-copy').getBoundingClientRect();
            const overlap = !(button.right <= line.left || button.left >= line.right || button.bottom <= line.top || button.top >= line.bottom);
            return {
              broken,
              tableScrolls: table.scrollWidth > table.clientWidth + 1,
              pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
              overlap,
              text: el.textContent,
              boxes: [...el.querySelectorAll('.md [role=checkbox]')].map((b) => b.getAttribute('aria-checked')),
            };
          });
          assert(facts.broken.length === 0, `table words broken across lines: ${facts.broken.join(', ')}`);
          if (label === 'phone') assert(facts.tableScrolls, 'the wide table does not scroll sideways on a phone');
          assert(!facts.pageScrolls, 'the page scrolls sideways');
          assert(!facts.overlap, 'the copy button covers the first line of the code');
          assert(!/\[[ xX]\]/.test(facts.text), 'a task list shows its "[x]" markers as text');
          assert(JSON.stringify(facts.boxes) === '["true","false"]', `task list checkboxes: ${JSON.stringify(facts.boxes)}`);
          // The copy button, on its own line now, still copies its block.
          await page.evaluate(() => {
            window.__copied = null;
            Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => void (window.__copied = t) } });
          });
          await answer.locator('.code-copy').click();
          const copied = await page.evaluate(() => window.__copied);
          assert(copied?.startsWith('FIRSTLINE=visible'), `the copy button copied ${JSON.stringify(copied)}`);
          await page.screenshot({ path: join(tmp, `layout-answer-${label}.png`) });
        });

        await check(`${label}: a tool card's status and the chat header end at the right edge`, async () => {
          await send(page, 'tools');
          const card = page.locator('.msg-assistant').last().getByTestId('tool-card');
          await card.waitFor({ timeout: 20000 });
          await page.getByTestId('send-button').waitFor({ timeout: 20000 });
          const gaps = [...(await rightGaps(page, '.tool-head')), ...(await rightGaps(page, '.chat-bar'))];
          const far = gaps.filter((g) => g.gap > 20);
          assert(far.length === 0, `rows ending short of the edge: ${JSON.stringify(far)}`);
        });
      } finally {
        await ctx.close();
      }
    }

    for (const [label, options] of sizes) {
      await check(`${label}: file and folder rows end with their size, date or chevron at the right edge`, async () => {
        const ctx = await device(options);
        try {
          const page = await ctx.newPage();
          await page.goto(`${base}/?tab=files`);
          await page.getByTestId('file-list').getByText('README.md').waitFor({ timeout: 15000 }).catch(async (e) => {
            await page.screenshot({ path: join(tmp, `files-${label}.png`) });
            throw e;
          });
          const gaps = await rightGaps(page, '.file-list .file-open');
          const far = gaps.filter((g) => g.gap > 20);
          assert(gaps.length >= 2 && far.length === 0, `file rows ending short of the edge: ${JSON.stringify(gaps)}`);
          // The folders of the project picker end with their chevron.
          await page.getByTestId('project-button').click();
          await page.getByRole('dialog').getByRole('tab', { name: 'Browse' }).click();
          await page.getByRole('dialog').locator('.sheet-list .list-row').first().waitFor({ timeout: 10000 });
          const folders = await rightGaps(page, '.sheet-list .list-row');
          const short = folders.filter((g) => g.gap > 20);
          assert(short.length === 0, `folder rows ending short of the edge: ${JSON.stringify(short)}`);
        } finally {
          await ctx.close();
        }
      });
    }

    // Back to the chat with its answers after signing in again.
    for (const [label, options] of sizes) {
      await check(`${label}: the chat after sign-in does not jump while it loads (CLS ≤ 0.05)`, async () => {
        const ctx = await browser.newContext({ locale: 'en-US', colorScheme: 'light', ...options });
        try {
          await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(project), url: base }]);
          await measureLayoutShift(ctx);
          const page = await ctx.newPage();
          await throttleLikeAPhone(ctx, page);
          await page.goto(`${base}/login`);
          await page.getByLabel('Password', { exact: true }).fill(password);
          await page.getByRole('button', { name: 'Sign in' }).click();
          await page.locator('.msg-assistant .md table').last().waitFor({ timeout: 60000 });
          await page.locator('.chips-row .chip').first().waitFor({ timeout: 60000 });
          await page.waitForLoadState('networkidle');
          const cls = await layoutShift(page);
          console.log(`     ${label}: layout shift of the chat after sign-in ${cls.toFixed(3)} (goal ≤ 0.05)`);
          assert(cls <= 0.05, `layout shift ${cls.toFixed(3)}`);
        } finally {
          await ctx.close();
        }
      });
    }

    // Eight chats whose titles differ only at their end.
    const seed = await device(sizes[1][1]);
    for (let i = 0; i < 8; i++) {
      const r = await seed.request.post(`${base}/api/ai/sessions`, { data: { agentId: 'acp' } });
      assert(r.status() === 200, `creating a session answered ${r.status()}`);
    }
    await seed.close();

    for (const [label, options] of sizes) {
      await check(`${label}: session titles are shown whole with their time, and a session is renamed`, async () => {
        const ctx = await device(options);
        try {
          const page = await ctx.newPage();
          await page.goto(`${base}/`);
          await composer(page).waitFor({ timeout: 15000 });
          if (label === 'phone') await page.getByTestId('sessions-button').click();
          const list = page.getByTestId('session-list');
          await list.locator('.session-item').nth(7).waitFor({ timeout: 10000 });
          await page.locator('.session-column').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
          const rows = await list.locator('.session-item').evaluateAll((items) =>
            items.map((li) => {
              const title = li.querySelector('.session-title');
              const time = li.querySelector('.session-time');
              const r = time?.getBoundingClientRect();
              return {
                title: title.textContent,
                cut: title.scrollWidth > title.clientWidth + 1,
                time: !!r && r.width > 0 && r.right <= li.getBoundingClientRect().right,
              };
            }),
          );
          const cut = rows.filter((r) => /^New Session \d+$/.test(r.title) && r.cut);
          assert(cut.length === 0, `titles cut short: ${cut.map((r) => r.title).join(', ')}`);
          assert(rows.every((r) => r.time), `a row hides its time: ${JSON.stringify(rows)}`);

          const item = list.locator('.session-item', { hasText: 'New Session 3' });
          await item.getByRole('button', { name: /^Actions for/ }).click();
          await item.getByRole('menuitem', { name: 'Rename' }).click();
          const input = page.getByLabel('New name for “New Session 3”');
          await input.fill(`Release notes ${label}`);
          await input.press('Enter');
          await list.locator('.session-title', { hasText: `Release notes ${label}` }).waitFor({ timeout: 10000 });
          const stored = await (await ctx.request.get(`${base}/api/ai/sessions`)).json();
          assert(
            stored.sessions.some((s) => s.title === `Release notes ${label}`),
            `the server does not have the new name: ${stored.sessions.map((s) => s.title).join(', ')}`,
          );
          // Back to the old name for the next size.
          const renamed = stored.sessions.find((s) => s.title === `Release notes ${label}`);
          await ctx.request.patch(`${base}/api/ai/session/update?session_id=${renamed.id}`, { data: { title: 'New Session 3' } });
          await page.screenshot({ path: join(tmp, `layout-sessions-${label}.png`) });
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
  }
  return finishSuite(tmp, logPath);
}

process.exitCode = await main();
