// Browser test of the Search screen against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/search.test.mjs
//
// The server runs with a temporary data folder and the fake embeddings
// service tests/fakes/fake_embeddings.py on loopback; two conversations are
// written into its database and indexed in the background. Drives Debian's
// Chromium at phone (390x844, English) and desktop (1280x800, Chinese)
// sizes: the Search screen from the chat's session list and from More,
// English and Chinese queries with the matched words marked, the mode
// shown (and "text only" once the service is gone), and a hit opening its
// conversation scrolled to the message. Ends with "N passed, N failed".
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, finishSuite, freePort, signIn, sleep, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'search-pass';

async function newPage(browser, viewport, locale) {
  const phone = viewport.width < 500;
  const ctx = await browser.newContext({ viewport, deviceScaleFactor: phone ? 2 : 1, isMobile: phone, hasTouch: phone, locale });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { ctx, page, errors };
}

async function startFake(port) {
  const fake = spawn('python3', [join(repo, 'tests', 'fakes', 'fake_embeddings.py'), '--port', String(port), '--width', '32'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((ok, fail) => {
    fake.stdout.once('data', ok);
    fake.once('exit', () => fail(new Error('fake embeddings service exited')));
  });
  return fake;
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-search-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const project = join(tmp, 'projects', 'search-app');
  for (const d of [join(work, 'config'), data, project]) mkdirSync(d, { recursive: true });
  const fakePort = await freePort();
  let fake = await startFake(fakePort);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n` +
      `rag:\n  base_url: http://127.0.0.1:${fakePort}\n  model: fake-embed\n  poll_interval: 200ms\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { base, logPath, server } = await startServer({ binary, work, data, tmp });
  const db = join(data, 'FernLathe.db');
  // The pragma answers its value on the first line.
  const sql = (statement) =>
    execFileSync('sqlite3', [db, `PRAGMA busy_timeout=5000; ${statement}`])
      .toString()
      .replace(/^5000\n/, '');

  let browser;
  try {
    await waitForServer(base, server, 30000);
    // Two conversations of the project: many short messages before the hit,
    // so opening it must scroll back through older pages.
    const filler = Array.from({ length: 45 }, (_, i) => `('${project}', 'assistant', 'filler answer number ${i}', 's-en', 'claude')`);
    sql(
      `INSERT INTO chat_sessions(id, project_path, backend, title) VALUES ('s-en', '${project}', 'claude', 'Deploy notes'), ` +
        `('s-zh', '${project}', 'claude', '中文笔记');` +
        `INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES ` +
        `('${project}', 'user', 'Why did the deployment pipeline break after the upgrade?', 's-en', 'claude'), ${filler.join(', ')};` +
        `INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES ` +
        `('${project}', 'user', '我们在北京大学学习自然语言处理', 's-zh', 'claude');`,
    );
    const hitId = Number(sql(`SELECT id FROM chat_history WHERE content LIKE 'Why did%'`).trim());
    // Wait until every message has its vectors.
    for (let i = 0; i < 200; i++) {
      const n = sql('SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 1').trim();
      if (n === '47') break;
      await sleep(100);
    }
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });

    // ---- phone, English ----
    const phone = await newPage(browser, { width: 390, height: 844 }, 'en-US');
    const { page } = phone;

    await check('phone: Search opens from the chat session list', async () => {
      await signIn(page, base, password);
      const r = await page.request.post(`${base}/api/project`, { data: { path: project } });
      assert(r.ok(), `project not selected: ${r.status()}`);
      await page.goto(`${base}/?tab=chat`);
      await page.getByTestId('sessions-button').click();
      await page.getByTestId('search-chats').click();
      await page.getByRole('heading', { name: 'Search', level: 1 }).waitFor({ timeout: 10000 });
      assert(new URL(page.url()).searchParams.get('tab') === 'search', page.url());
    });

    await check('phone: an English query finds its conversation, words marked, hybrid mode', async () => {
      await page.getByTestId('search-input').fill('deployment pipeline');
      await page.getByTestId('search-input').press('Enter');
      const hit = page.getByTestId('search-hit').first();
      await hit.waitFor({ timeout: 10000 });
      assert((await page.getByTestId('search-mode').getAttribute('data-mode')) === 'hybrid', 'mode');
      assert((await page.getByTestId('search-mode').textContent()) === 'Words and meaning', 'mode text');
      await hit.getByText('Deploy notes').waitFor();
      const marks = await hit.locator('mark').allTextContents();
      assert(marks.includes('deployment') && marks.includes('pipeline'), JSON.stringify(marks));
      assert(Number(await hit.getAttribute('data-message-id')) === hitId, 'message id');
      const box = await hit.boundingBox();
      assert(box && box.height >= 44 && box.width <= 390, JSON.stringify(box));
      await page.screenshot({ path: join(shots, 'search-phone.png'), fullPage: true });
    });

    await check('phone: a hit opens its conversation scrolled to the message', async () => {
      await page.getByTestId('search-hit').first().click();
      // The chat is the default area: its URL has no tab.
      await page.waitForFunction(() => !new URL(location.href).searchParams.has('tab'), null, { timeout: 10000 });
      const msg = page.locator(`[data-message-id="${hitId}"]`);
      await msg.waitFor({ timeout: 15000 });
      await page.waitForFunction(
        (id) => {
          const el = document.querySelector(`[data-message-id="${id}"]`);
          if (!el) return false;
          const r = el.getBoundingClientRect();
          return r.bottom > 0 && r.top < window.innerHeight;
        },
        hitId,
        { timeout: 10000 },
      );
      await page.getByRole('heading', { name: 'Deploy notes' }).waitFor();
    });

    await check('phone: Search opens from More; a query of punctuation answers without an error', async () => {
      await page.goto(`${base}/?tab=more`);
      await page.getByRole('main').getByRole('link', { name: 'Search' }).click();
      await page.getByRole('heading', { name: 'Search', level: 1 }).waitFor({ timeout: 10000 });
      await page.getByTestId('search-input').fill('"*^(');
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/rag/search') && (r.request().postData() ?? '').includes('*^('));
      await page.getByTestId('search-input').press('Enter');
      const res = await answered;
      assert(res.status() === 200, `status ${res.status()}`);
      await page.getByTestId('search-mode').waitFor({ timeout: 10000 });
      assert((await page.getByRole('alert').count()) === 0, 'an error was shown');
      assert(!phone.errors.length, phone.errors.join('\n'));
    });
    await phone.ctx.close();

    // ---- desktop, Chinese ----
    const desk = await newPage(browser, { width: 1280, height: 800 }, 'zh-CN');
    const dp = desk.page;

    await check('desktop: Search opens from the rail in Chinese', async () => {
      await dp.goto(`${base}/login`);
      await dp.locator('input[type=password]').fill(password);
      await dp.getByRole('button', { name: '登录' }).click();
      await dp.getByRole('navigation').first().waitFor({ timeout: 10000 });
      await dp.getByRole('navigation').first().getByRole('link', { name: '搜索' }).click();
      await dp.getByRole('heading', { name: '搜索', level: 1 }).waitFor({ timeout: 10000 });
    });

    await check('desktop: a Chinese query finds its chunk with the words marked', async () => {
      await dp.getByTestId('search-input').fill('自然语言');
      await dp.getByRole('button', { name: '搜索', exact: true }).last().click();
      const hit = dp.getByTestId('search-hit').first();
      await hit.waitFor({ timeout: 10000 });
      await hit.getByText('中文笔记').waitFor();
      const marks = await hit.locator('mark').allTextContents();
      assert(marks.includes('自然语言'), JSON.stringify(marks));
      assert((await dp.getByTestId('search-mode').textContent()) === '关键词与语义', 'mode text');
      await dp.screenshot({ path: join(shots, 'search-desktop-zh.png'), fullPage: true });
    });

    await check('desktop: with the service gone the answer says text only', async () => {
      fake.kill('SIGTERM');
      await new Promise((r) => fake.once('exit', r));
      fake = null;
      await dp.getByTestId('search-input').fill('北京大学');
      await dp.getByTestId('search-input').press('Enter');
      await dp.waitForFunction(() => document.querySelector('[data-testid=search-mode]')?.getAttribute('data-mode') === 'fts', null, {
        timeout: 15000,
      });
      assert((await dp.getByTestId('search-mode').textContent()) === '仅文本', 'mode text');
      await dp.getByTestId('search-hit').first().getByText('中文笔记').waitFor();
      assert(!desk.errors.length, desk.errors.join('\n'));
    });
    await desk.ctx.close();
  } catch (e) {
    await check('suite ran to the end', () => {
      throw e;
    });
  } finally {
    if (browser) await browser.close();
    if (fake) fake.kill('SIGTERM');
    await stopServer(server);
  }
  return finishSuite(tmp, logPath);
}

process.exit(await main());
