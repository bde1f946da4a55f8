// Browser test of the Files area's live extras against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/files_extras.test.mjs
//
// Starts the server on a free loopback port with a temporary data folder and a
// project folder, then drives Debian's Chromium at phone size (390x844) and at
// desktop size (1280x800): image thumbnails in the listing, the listing and
// the open file refreshing by themselves when files change on disk, the
// outline beside a source file, and a folder downloaded as a zip. Ends with
// "N passed, N failed".
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, guardBrowser, finishSuite, results, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass';

async function login(browser, base, viewport) {
  const ctx = await browser.newContext({
    viewport,
    deviceScaleFactor: viewport.width < 500 ? 2 : 1,
    isMobile: viewport.width < 500,
    hasTouch: viewport.width < 500,
    locale: 'en-US',
    colorScheme: 'light',
  });
  const page = await ctx.newPage();
  await page.goto(`${base}/login`);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).first().waitFor({ timeout: 15000 });
  return { ctx, page };
}

async function round(browser, base, shots, projectDir, label, viewport) {
  const { ctx, page } = await login(browser, base, viewport);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  try {
    await check(`${label}: the listing shows image thumbnails`, async () => {
      const res = await page.request.post(`${base}/api/project`, { data: { path: projectDir } });
      assert(res.ok(), `project choice answered ${res.status()}`);
      await page.goto(`${base}/`);
      const nav = page.getByRole('navigation', { name: 'Main navigation' });
      await nav.getByRole('link', { name: 'Files' }).first().click();
      const list = page.getByTestId('file-list');
      await list.getByText('photo.png', { exact: true }).waitFor({ timeout: 10000 });
      const thumb = list.locator('img.file-thumb').first();
      await thumb.waitFor({ timeout: 10000 });
      await page.waitForFunction((el) => el.complete && el.naturalWidth === 80, await thumb.elementHandle(), { timeout: 10000 });
      await page.screenshot({ path: join(shots, `extras-${label}-thumbs.png`) });
    });

    await check(`${label}: a file created on disk appears without reloading`, async () => {
      await page.waitForTimeout(300); // the stream is open
      writeFileSync(join(projectDir, 'appeared.txt'), 'new');
      await page.getByTestId('file-list').getByText('appeared.txt', { exact: true }).waitFor({ timeout: 10000 });
    });

    await check(`${label}: the outline lists definitions and jumps to them`, async () => {
      await page.getByTestId('file-list').getByText('tool.py', { exact: true }).click();
      await page.getByTestId('file-content').getByText('def helper', { exact: false }).first().waitFor({ timeout: 10000 });
      await page.getByTestId('outline-button').click();
      const outline = page.getByTestId('outline');
      await outline.getByRole('button', { name: /Store/ }).waitFor({ timeout: 10000 });
      const names = await outline.locator('.outline-item .ellipsis').allTextContents();
      assert(JSON.stringify(names) === JSON.stringify(['Store', 'add', 'helper']), `outline: ${names}`);
      await outline.getByRole('button', { name: /helper/ }).click();
      await page.waitForFunction(() => {
        const pre = document.querySelector('.code-box pre');
        return pre && (pre.scrollTop > 100 || window.scrollY > 100);
      }, null, { timeout: 5000 });
      await page.screenshot({ path: join(shots, `extras-${label}-outline.png`) });
    });

    await check(`${label}: the open file refreshes when it changes on disk`, async () => {
      writeFileSync(join(projectDir, 'tool.py'), readFileSync(join(projectDir, 'tool.py'), 'utf8') + '\ndef added_elsewhere():\n    pass\n');
      await page.getByTestId('file-content').getByText('added_elsewhere', { exact: false }).first().waitFor({ timeout: 10000 });
      await page.getByTestId('outline').getByRole('button', { name: /added_elsewhere/ }).waitFor({ timeout: 10000 });
    });

    await check(`${label}: a folder downloads as a zip`, async () => {
      await page.getByTestId('file-back').click();
      await page.getByTestId('file-list').getByText('src', { exact: true }).waitFor({ timeout: 10000 });
      await page.getByTestId('select-mode').click();
      await page.getByRole('checkbox', { name: 'src' }).check();
      await page.screenshot({ path: join(shots, `extras-${label}-select.png`) });
      const downloaded = page.waitForEvent('download', { timeout: 15000 });
      await page.getByTestId('zip-selected').click();
      const dl = await downloaded;
      assert(dl.suggestedFilename() === 'src.zip', `named ${dl.suggestedFilename()}`);
      const saved = join(projectDir, '..', `${label}-src.zip`);
      await dl.saveAs(saved);
      const names = execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).trim().split('\n');
      assert(JSON.stringify(names) === JSON.stringify(['src/', 'src/lib/', 'src/lib/util.go', 'src/main.go']), `entries: ${names}`);
      await page.getByTestId('select-mode').click();
    });

    await check(`${label}: no script errors on the page`, async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
  } finally {
    await ctx.close();
  }
}

function makeProject(root, name) {
  const dir = join(root, name);
  mkdirSync(join(dir, 'src', 'lib'), { recursive: true });
  writeFileSync(join(dir, 'src', 'main.go'), 'package main\n\nfunc main() {}\n');
  writeFileSync(join(dir, 'src', 'lib', 'util.go'), 'package lib\n');
  const filler = Array.from({ length: 120 }, (_, i) => `    # line ${i}`).join('\n');
  writeFileSync(
    join(dir, 'tool.py'),
    `class Store:\n    def add(self, x):\n${filler}\n        return x\n\n\ndef helper(y):\n    return y\n`,
  );
  writeFileSync(join(dir, 'photo.png'), readFileSync(join(repo, 'web', 'dist', 'assets', 'logo-64.png')));
  return dir;
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-extras-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n`,
  );
  const projects = join(tmp, 'projects');
  const phoneProject = makeProject(projects, 'phone-app');
  const desktopProject = makeProject(projects, 'desk-app');
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { port, base, logPath, server } = await startServer({ binary, work, data, tmp, env: { ...process.env, HOME: tmp } });

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));
    await round(browser, base, shots, phoneProject, 'phone', { width: 390, height: 844 });
    await round(browser, base, shots, desktopProject, 'desktop', { width: 1280, height: 800 });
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
