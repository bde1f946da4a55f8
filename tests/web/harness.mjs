// What every browser test of the web client shares: named checks counted for
// the closing "N passed, N failed" line, a free loopback port, and starting
// and stopping the real server, signing in, and the closing report.
import { spawn } from 'node:child_process';
import { openSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';

export const results = [];
export async function check(name, fn) {
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`PASS ${name}`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${String(err?.message ?? err).split('\n').join('\n     ')}`);
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.on('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitForServer(base, child, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with code ${child.exitCode}`);
    try {
      const res = await fetch(`${base}/api/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(200);
  }
  throw new Error('server did not answer /api/health in time');
}

export async function stopServer(child) {
  if (child.exitCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

// Starts the real server on a free port of 127.0.0.1 (or `port`), its output
// going to <tmp>/server.log.
export async function startServer({ binary, work, data, tmp, env, port }) {
  port = port ?? (await freePort());
  const logPath = join(tmp, 'server.log');
  const log = openSync(logPath, 'w');
  const server = spawn(binary, ['--port', String(port), '--data-dir', data], {
    cwd: work,
    stdio: ['ignore', log, log],
    ...(env ? { env } : {}),
  });
  return { port, base: `http://127.0.0.1:${port}`, logPath, server };
}

// Signs in through the login page and waits for the app's navigation.
export async function signIn(page, base, password) {
  await page.goto(`${base}/login`);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('navigation', { name: 'Main navigation' }).first().waitFor({ timeout: 10000 });
}

// Prints the closing "N passed, N failed" line and returns the exit code. On
// a failure the server's last lines are shown and its folders kept;
// otherwise they are removed.
export function finishSuite(tmp, logPath) {
  const failed = results.filter((r) => !r.ok).length;
  if (failed) {
    const text = readFileSync(logPath, 'utf8');
    console.log(`--- server output (last 40 lines) ---\n${text.split('\n').slice(-40).join('\n')}`);
    console.log(`server folders kept for inspection: ${tmp}`);
  } else {
    rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}
