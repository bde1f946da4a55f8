// Browser test of the Ports screen against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/ports.test.mjs
//
// Starts the server with port forwarding on (its SSH tunnel on a free port),
// two small HTTP servers of this test (one on 127.0.0.1 to be detected, one on
// 127.0.0.2 to be reached through a reverse proxy), and drives Debian's
// Chromium through the Ports screen at phone and desktop sizes. Screenshots go to FL_SCREENSHOT_DIR
// (default: fernlathe-web-screenshots in the system's temporary folder). Ends with "N passed, N failed" and a
// non-zero exit code when anything failed.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync, openSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { assert, check, expectConsoleError, guardBrowser, freePort, linkServerBinary, results, signIn, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass';

function startTarget(host, text) {
  return new Promise((ok, fail) => {
    const srv = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>${text}</title><h1>${text}</h1><p id="host">${req.headers.host}</p>`);
    });
    srv.on('error', fail);
    srv.listen(0, host, () => ok(srv));
  });
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-ports-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  const port = await freePort();
  const sshPort = await freePort();
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  port: ${sshPort}\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const base = `http://127.0.0.1:${port}`;
  const logPath = join(tmp, 'server.log');
  const log = openSync(logPath, 'w');
  const server = spawn(linkServerBinary(binary, join(tmp, 'server-bin')), ['--port', String(port), '--data-dir', data], { cwd: work, stdio: ['ignore', log, log] });
  const local = await startTarget('127.0.0.1', 'Local dev server');
  const remote = await startTarget('127.0.0.2', 'LAN dev server');
  const localPort = local.address().port;
  const remotePort = remote.address().port;

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
      locale: 'en-US',
      colorScheme: 'light',
    });
    const page = await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    await check('Ports opens from More', async () => {
      await signIn(page, base, password);
      await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'More' }).click();
      await page.getByRole('link', { name: 'Ports' }).click();
      await page.getByRole('heading', { name: 'Ports', level: 1 }).waitFor({ timeout: 10000 });
      assert(new URL(page.url()).searchParams.get('tab') === 'ports', `URL is ${page.url()}`);
    });

    const detectedRow = page.getByTestId('detected-ports').locator(`li[data-port="${localPort}"]`);
    await check('detected listening ports show this test server with its program name', async () => {
      await detectedRow.waitFor({ timeout: 20000 });
      const text = await detectedRow.textContent();
      assert(/node/.test(text), `row text: ${text}`);
      assert(/http/.test(text), `row text: ${text}`);
      // The server's own SSH port listens as well, but is not offered.
      await page.getByTestId('ssh-help').waitFor({ timeout: 10000 });
      const ssh = await page.getByTestId('detected-ports').locator(`li[data-port="${sshPort}"]`).count();
      assert(ssh === 0, 'the SSH port is offered for forwarding');
      await page.screenshot({ path: join(shots, 'ports-detected-phone.png'), fullPage: true });
    });

    await check('forwarding a detected port lists it as reachable', async () => {
      await detectedRow.getByRole('button', { name: 'Forward' }).click();
      const row = page.getByTestId('forwarded-ports').locator(`li[data-port="${localPort}"]`);
      await row.waitFor({ timeout: 10000 });
      await row.getByRole('img', { name: 'reachable' }).waitFor({ timeout: 15000 });
      assert((await row.textContent()).includes(`localhost:${localPort}`), await row.textContent());
    });

    let proxyPort = 0;
    await check('a target on another address is forwarded through a reverse proxy', async () => {
      await page.getByLabel('Port', { exact: true }).fill(String(remotePort));
      await page.getByLabel('Host', { exact: true }).fill('127.0.0.2');
      await page.getByLabel('Name', { exact: true }).fill('LAN box');
      await page.locator('form').getByRole('button', { name: 'Forward' }).click();
      const row = page.getByTestId('forwarded-ports').locator('li', { hasText: 'LAN box' });
      await row.waitFor({ timeout: 10000 });
      await row.getByText('via reverse proxy').waitFor();
      proxyPort = Number(await row.getAttribute('data-port'));
      const href = await row.getByRole('link', { name: 'Open' }).getAttribute('href');
      assert(href === `http://localhost:${proxyPort}/`, `Open points at ${href}`);
      await page.screenshot({ path: join(shots, 'ports-forwarded-phone.png'), fullPage: true });
    });

    await check('Open shows the target through the proxy with its own Host', async () => {
      const row = page.getByTestId('forwarded-ports').locator('li', { hasText: 'LAN box' });
      const [popup] = await Promise.all([page.waitForEvent('popup'), row.getByRole('link', { name: 'Open' }).click()]);
      await popup.getByRole('heading', { name: 'LAN dev server' }).waitFor({ timeout: 10000 });
      const host = await popup.locator('#host').textContent();
      assert(host === `127.0.0.2:${remotePort}`, `target saw Host ${host}`);
      await popup.close();
    });

    await check('a bad port number gives a clear error', async () => {
      expectConsoleError(/status of 400/, /\/api\/proxy\/ports$/); // the refused port
      await page.getByLabel('Port', { exact: true }).fill('0');
      await page.locator('form').getByRole('button', { name: 'Forward' }).click();
      await page.getByRole('alert').getByText('Enter a port from 1 to 65535.').waitFor({ timeout: 10000 });
    });

    await check('the SSH help shows the ready-made command', async () => {
      const cmd = page.getByTestId('ssh-command');
      await cmd.waitFor({ timeout: 10000 });
      const text = await cmd.textContent();
      assert(text.includes(`-L ${localPort}:localhost:${localPort}`), text);
      assert(text.includes(`-L ${proxyPort}:127.0.0.1:${proxyPort}`), text);
      assert(text.endsWith(`fernlathe@127.0.0.1 -p ${sshPort}`), text);
      await page.getByTestId('ssh-help').getByText(/^SHA256:/).waitFor();
      await page.getByTestId('ssh-help').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, 'ports-ssh-phone.png') });
    });

    await check('removing a forward takes it off the list', async () => {
      const row = page.getByTestId('forwarded-ports').locator('li', { hasText: 'LAN box' });
      await row.getByRole('button', { name: 'Stop forwarding LAN box' }).click();
      await row.waitFor({ state: 'detached', timeout: 10000 });
    });

    await check('no script errors on the page', async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
    await context.close();

    await check('wide screen shows forwarded and detected ports side by side', async () => {
      const wide = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
      const p = await wide.newPage();
      await signIn(p, base, password);
      await p.goto(`${base}/?tab=ports`);
      await p.getByTestId('forwarded-ports').waitFor({ timeout: 10000 });
      await p.getByTestId('detected-ports').waitFor({ timeout: 20000 });
      const a = await p.getByTestId('forwarded-ports').boundingBox();
      const b = await p.getByTestId('detected-ports').boundingBox();
      assert(b.x > a.x + a.width - 1, `columns overlap: ${JSON.stringify({ a, b })}`);
      await p.screenshot({ path: join(shots, 'ports-desktop.png') });
      await wide.close();
    });

    await check('Chinese dark screen', async () => {
      const zh = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'zh-CN', colorScheme: 'dark' });
      const p = await zh.newPage();
      await p.goto(`${base}/login`);
      await p.locator('input[type=password]').fill(password);
      await p.getByRole('button', { name: '登录' }).click();
      await p.getByRole('navigation').first().waitFor({ timeout: 10000 });
      await p.goto(`${base}/?tab=ports`);
      await p.getByRole('heading', { name: '端口', level: 1 }).waitFor({ timeout: 10000 });
      await p.getByText('已转发的端口').waitFor();
      await p.screenshot({ path: join(shots, 'ports-zh-dark.png') });
      await zh.close();
    });

    console.log(`screenshots: ${shots}`);
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
    local.close();
    remote.close();
  }

  const failed = results.filter((r) => !r.ok).length;
  if (failed) {
    const text = readFileSync(logPath, 'utf8');
    console.log(`--- server log (last 40 lines) ---\n${text.split('\n').slice(-40).join('\n')}`);
  }
  rmSync(tmp, { recursive: true, force: true });
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

process.exitCode = await main();
