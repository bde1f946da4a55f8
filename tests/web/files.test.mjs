// Browser test of the Files area against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/files.test.mjs
//
// Starts the server on a free loopback port with a temporary data folder and a
// project folder of a few files, then drives Debian's Chromium at phone size
// (390x844) and at desktop size (1280x800): pick the project in the top bar,
// open a file, edit and save it, upload a file, delete it. Screenshots go to
// FL_SCREENSHOT_DIR (default: fernlathe-web-screenshots in the system's
// temporary folder). Ends with "N passed, N failed" and a non-zero exit code
// when anything failed.
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, statSync } from 'node:fs';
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

// One user's round through the Files area in its own project folder.
async function round(browser, base, shots, projectDir, label, viewport) {
  const { ctx, page } = await login(browser, base, viewport);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const projectName = projectDir.split('/').pop();
  const parent = projectDir.slice(0, projectDir.length - projectName.length - 1);
  try {
    await check(`${label}: pick the project by browsing the roots`, async () => {
      await page.getByTestId('project-button').click();
      await page.getByRole('dialog').waitFor();
      await page.getByRole('tab', { name: 'Browse folders' }).click();
      // Walk down from "/" one folder at a time, as a user would.
      const parts = parent.split('/').filter(Boolean);
      for (const p of parts) {
        await page.getByRole('dialog').getByRole('button', { name: p, exact: true }).click();
      }
      await page.getByRole('dialog').getByRole('button', { name: projectName, exact: true }).click();
      await page.getByTestId('browse-path').getByText(projectDir, { exact: true }).waitFor();
      await page.screenshot({ path: join(shots, `files-${label}-picker.png`) });
      await page.getByTestId('use-folder').click();
      await page.getByTestId('project-name').getByText(projectName, { exact: true }).waitFor({ timeout: 10000 });
    });

    await check(`${label}: the Files tab lists the project, folders first`, async () => {
      const nav = page.getByRole('navigation', { name: 'Main navigation' });
      await nav.getByRole('link', { name: 'Files' }).first().click();
      const list = page.getByTestId('file-list');
      await list.getByText('notes.md', { exact: true }).waitFor({ timeout: 10000 });
      const names = await list.locator('.file-name').allTextContents();
      assert(names[0] === 'docs', `first entry is ${names[0]}`);
      assert(names.includes('app.js'), `entries: ${names}`);
      await page.screenshot({ path: join(shots, `files-${label}-list.png`) });
    });

    await check(`${label}: open a file and see it highlighted`, async () => {
      await page.getByTestId('file-list').getByText('app.js', { exact: true }).click();
      const content = page.getByTestId('file-content');
      await content.getByText('greet', { exact: false }).first().waitFor({ timeout: 10000 });
      await page.locator('.hljs-keyword').first().waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, `files-${label}-view.png`) });
    });

    await check(`${label}: the open folder and file come back after a reload`, async () => {
      const root = page.url().split('?')[0];
      await page.goto(`${root}?tab=files`);
      const list = page.getByTestId('file-list');
      await list.getByText('docs', { exact: true }).click();
      await list.getByText('guide.txt', { exact: true }).click();
      await page.getByTestId('file-content').getByText('guide').first().waitFor({ timeout: 10000 });
      const q = new URL(page.url()).searchParams;
      assert(q.get('path') === 'docs' && q.get('file') === 'docs/guide.txt', `URL is ${page.url()}`);
      await page.reload();
      await page.getByTestId('file-content').getByText('guide').first().waitFor({ timeout: 10000 });
      // Back to the folder the file was opened from.
      await page.goBack();
      await list.getByText('guide.txt', { exact: true }).waitFor({ timeout: 10000 });
      await page.getByRole('navigation', { name: 'breadcrumb' }).getByText('docs').waitFor();
      await page.goto(`${root}?tab=files&file=app.js`);
      await page.getByTestId('file-content').getByText('greet', { exact: false }).first().waitFor({ timeout: 10000 });
    });

    await check(`${label}: edit and save the file`, async () => {
      await page.getByTestId('edit-button').click();
      const editor = page.locator('.cm-content');
      await editor.waitFor({ timeout: 15000 });
      await editor.click();
      await page.keyboard.press('ControlOrMeta+End');
      await page.keyboard.type('\n// saved from the browser');
      await page.screenshot({ path: join(shots, `files-${label}-edit.png`) });
      await page.getByTestId('save-button').click();
      await page.getByTestId('file-status').getByText('Saved.').waitFor({ timeout: 10000 });
      const onDisk = readFileSync(join(projectDir, 'app.js'), 'utf8');
      assert(onDisk.endsWith('// saved from the browser'), `file on disk: ${JSON.stringify(onDisk.slice(-60))}`);
      assert((statSync(join(projectDir, 'app.js')).mode & 0o777) === 0o640, 'the save changed the file mode');
    });

    await check(`${label}: a save over a file changed meanwhile asks first`, async () => {
      await page.getByTestId('edit-button').click();
      const editor = page.locator('.cm-content');
      await editor.waitFor({ timeout: 15000 });
      await editor.click();
      await page.keyboard.press('ControlOrMeta+End');
      await page.keyboard.type('\n// second edit');
      writeFileSync(join(projectDir, 'app.js'), 'changed elsewhere\n');
      const asked = new Promise((ok) =>
        page.once('dialog', async (d) => {
          ok(d.message());
          await d.dismiss();
        }),
      );
      await page.getByTestId('save-button').click();
      const message = await asked;
      assert(message.includes('changed on disk'), `dialog said: ${message}`);
      assert(readFileSync(join(projectDir, 'app.js'), 'utf8') === 'changed elsewhere\n', 'the other change was overwritten');
      await page.getByRole('button', { name: 'Cancel' }).click();
    });

    await check(`${label}: upload two files into the folder`, async () => {
      await page.getByTestId('file-back').click();
      await page.getByTestId('file-list').getByText('app.js', { exact: true }).waitFor({ timeout: 10000 });
      await page.getByTestId('upload-input').setInputFiles([
        { name: 'photo one.PNG', mimeType: 'image/png', buffer: readFileSync(join(repo, 'web', 'dist', 'assets', 'logo-64.png')) },
        { name: 'readme.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded text\n') },
      ]);
      await page.getByRole('status').getByText('Uploaded 2 file(s).').waitFor({ timeout: 15000 });
      await page.getByTestId('file-list').getByText('photo_one.png', { exact: true }).waitFor({ timeout: 10000 });
      assert(existsSync(join(projectDir, 'readme.txt')), 'readme.txt not stored in the folder');
      await page.screenshot({ path: join(shots, `files-${label}-uploaded.png`) });
    });

    await check(`${label}: an uploaded image opens as a picture`, async () => {
      await page.getByTestId('file-list').getByText('photo_one.png', { exact: true }).click();
      const img = page.getByRole('img', { name: 'photo_one.png' });
      await img.waitFor({ timeout: 10000 });
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle(), { timeout: 10000 });
      await page.screenshot({ path: join(shots, `files-${label}-image.png`) });
      await page.getByTestId('file-back').click();
      await page.getByTestId('file-list').getByText('photo_one.png', { exact: true }).waitFor({ timeout: 10000 });
    });

    await check(`${label}: delete the uploaded file in select mode`, async () => {
      await page.getByTestId('select-mode').click();
      await page.getByRole('checkbox', { name: 'photo_one.png' }).check();
      await page.screenshot({ path: join(shots, `files-${label}-select.png`) });
      await page.getByTestId('delete-selected').click();
      await page.getByTestId('ask-ok').click();
      await page.getByRole('status').getByText('Deleted 1 item(s).').waitFor({ timeout: 10000 });
      await page.getByTestId('file-list').getByText('photo_one.png', { exact: true }).waitFor({ state: 'detached', timeout: 10000 });
      assert(!existsSync(join(projectDir, 'photo_one.png')), 'the file is still on disk');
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
  mkdirSync(join(dir, 'docs'), { recursive: true });
  writeFileSync(join(dir, 'notes.md'), '# Notes\n\nSome text.\n');
  writeFileSync(join(dir, 'app.js'), "function greet(name) {\n  return `hello ${name}`;\n}\nconst x = 42;", { mode: 0o640 });
  writeFileSync(join(dir, 'docs', 'guide.txt'), 'guide');
  return dir;
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-files-'));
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
