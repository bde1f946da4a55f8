// What every browser test of the web client shares: named checks counted for
// the closing "N passed, N failed" line, a claimed loopback port, and starting
// and stopping the real server, signing in, and the closing report.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const results = [];

// The fakes these tests start are Python programs found as "python3" on
// PATH; the build resolves a version manager's shim (which costs about half
// a second a start) to the interpreter it picks, in test-bin beside the
// server (see tests/CMakeLists.txt). Every process started from here on,
// the server and what it starts included, finds that one first.
{
  const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
  const testBin = join(dirname(resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'))), 'test-bin');
  if (existsSync(testBin)) process.env.PATH = `${testBin}:${process.env.PATH ?? ''}`;
}

// Console errors and uncaught script errors of every guarded browser
// (guardBrowser) since the current check began. A check fails on any of them
// that it did not announce with expectConsoleError.
const consoleTrouble = [];
let expectedTrouble = [];

// Expected everywhere: a page served from the server's own machine asks
// /api/me before the login form, because that machine may be let in without
// a password; with the exemption off (as in these tests) the answer is 401.
const alwaysExpected = [{ text: /status of 401/, url: /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\]):\d+\/api\/me$/ }];

// Within the current check, console errors whose text matches `text` (and
// whose resource URL matches `url`, when given) are expected: a wrong
// password, a refused request the check provokes on purpose.
export function expectConsoleError(text, url) {
  expectedTrouble.push({ text, url });
}

function isExpected(t) {
  return [...alwaysExpected, ...expectedTrouble].some((e) => e.text.test(t.text) && (!e.url || e.url.test(t.url)));
}

const guarded = new WeakSet();
function guardContext(context) {
  if (guarded.has(context)) return;
  guarded.add(context);
  context.on('console', (m) => {
    if (m.type() === 'error') consoleTrouble.push({ text: m.text(), url: m.location()?.url ?? '' });
  });
  context.on('weberror', (e) => consoleTrouble.push({ text: `uncaught: ${e.error()?.message ?? e.error()}`, url: '' }));
}

// Every context the browser opens from now on reports its console errors to
// the checks.
export function guardBrowser(browser) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    guardContext(context);
    return context;
  };
  return browser;
}

export async function check(name, fn) {
  consoleTrouble.length = 0;
  expectedTrouble = [];
  let failure;
  try {
    await fn();
    const unexpected = consoleTrouble.filter((t) => !isExpected(t));
    if (unexpected.length) failure = `console errors:\n${unexpected.map((t) => `${t.text}${t.url ? ` (${t.url})` : ''}`).join('\n')}`;
  } catch (err) {
    failure = String(err?.message ?? err);
  }
  if (failure === undefined) {
    results.push({ name, ok: true });
    console.log(`PASS ${name}`);
  } else {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${failure.split('\n').join('\n     ')}`);
  }
  consoleTrouble.length = 0;
  expectedTrouble = [];
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

function canBind(port) {
  return new Promise((ok) => {
    const srv = net.createServer();
    srv.once('error', () => ok(false));
    srv.listen({ port, host: '0.0.0.0', exclusive: true }, () => srv.close(() => ok(true)));
  });
}

// Claims ports for the rest of this process with the lock files every test
// program of this machine shares (the C++ tests' FreePort uses the same
// folder): a small `flock` process holds the locks and lets go when its
// standard input closes, that is when this process ends, however it ends.
// True when every port was claimed.
function claimPorts(ports) {
  const dir = join(tmpdir(), 'fernlathe-test-ports');
  mkdirSync(dir, { recursive: true });
  try {
    chmodSync(dir, 0o1777);
  } catch {
    // another user's folder: it is shared already
  }
  const args = [];
  for (const p of ports) args.push('-n', '-E', '75', join(dir, `${p}.lock`), 'flock');
  args.pop();
  args.push('sh', '-c', 'echo held; exec cat >/dev/null');
  const holder = spawn('flock', args, { stdio: ['pipe', 'pipe', 'ignore'] });
  return new Promise((ok) => {
    holder.once('error', () => ok(false));
    holder.once('exit', () => ok(false));
    holder.stdout.once('data', () => {
      holder.removeAllListeners('exit');
      holder.stdout.destroy();
      holder.stdin.unref?.();
      holder.unref();
      ok(true);
    });
  });
}

// A loopback port for a server of the test and the two after it (the server
// also listens on port + 1 for its SSH tunnel and port + 2 for development).
// They lie below the kernel's ephemeral range, so no outgoing connection of
// any program takes them between this choice and the server's bind, and are
// claimed for the rest of this process, so no other test is given them.
export async function freePort() {
  for (let i = 0; i < 200; i++) {
    const p = 21000 + Math.floor(Math.random() * 11700);
    const ports = [p, p + 1, p + 2];
    if (!(await claimPorts(ports))) continue;
    let free = true;
    for (const q of ports) free = free && (await canBind(q));
    if (free) return p;
    // Claimed but taken by a program outside the tests: keep the claim (it
    // ends with this process) and try another.
  }
  throw new Error('no free port found');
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
// The server writes its settings beside its executable, so it never runs
// from the build folder that every test shares: it runs as a link in a
// folder of links to the executable and the files it finds beside itself.
export function linkServerBinary(binary, dir) {
  const built = resolve(binary);
  mkdirSync(dir, { recursive: true });
  for (const name of [basename(built), 'fernlathe-guard', 'vec0.so']) {
    const target = join(dirname(built), name);
    const link = join(dir, name);
    if (existsSync(target) && !existsSync(link)) symlinkSync(target, link);
  }
  return join(dir, basename(built));
}

export async function startServer({ binary, work, data, tmp, env, port }) {
  port = port ?? (await freePort());
  const logPath = join(tmp, 'server.log');
  const log = openSync(logPath, 'w');
  const server = spawn(linkServerBinary(binary, join(tmp, 'server-bin')), ['--port', String(port), '--data-dir', data], {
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

// ---- Screen checks shared by the browser tests ----------------------------

// Sums the layout shifts of every page of the context from its first paint
// (shifts right after user input do not count), as window.__layoutShift.
export async function measureLayoutShift(context) {
  await context.addInitScript(() => {
    window.__layoutShift = 0;
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.__layoutShift += e.value;
      }).observe({ type: 'layout-shift', buffered: true });
    } catch {
      // no layout-shift entries in this browser
    }
  });
}

export async function layoutShift(page) {
  return page.evaluate(() => window.__layoutShift ?? 0);
}

// What every screen owes a phone user: controls at least 44 px each way
// (a checkbox counts with its label; links inside running text flow with
// it), no text under 12 px and, in light mode, text contrast of at least
// 4.5:1 against what is behind it. Returns one line per fault.
export async function screenFaults(page, { contrast = true } = {}) {
  return page.evaluate((contrast) => {
    const faults = [];
    const visible = (el) => {
      if (el.closest('[aria-hidden=true], [inert]')) return false;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) return false;
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        if (s.visibility === 'hidden' || s.display === 'none' || Number(s.opacity) === 0) return false;
      }
      return true;
    };
    const describe = (el) => {
      const label = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('name') || '').trim().replace(/\s+/g, ' ');
      const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      return `${el.tagName.toLowerCase()}${cls} "${label.slice(0, 30)}"`;
    };

    // Tap targets.
    const controls = 'button, a[href], select, textarea, input:not([type=hidden]), summary, [role=button], [role=tab], [role=link]';
    for (const el of document.querySelectorAll(controls)) {
      if (!visible(el)) continue;
      // Links that are part of a sentence are exempt, as they are for WCAG.
      if (el.tagName === 'A' && el.closest('p, li.md, .md') && !el.closest('nav')) continue;
      const r = el.getBoundingClientRect();
      const label = el.closest('label');
      const t = label ? label.getBoundingClientRect() : r;
      const w = Math.max(r.width, t.width), h = Math.max(r.height, t.height);
      if (w < 43.5 || h < 43.5) faults.push(`tap target ${describe(el)} is ${Math.round(w)}x${Math.round(h)}`);
    }

    // Text size and contrast, for every element that holds text itself.
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const p = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a),
      g: top.g * top.a + bottom.g * (1 - top.a),
      b: top.b * top.a + bottom.b * (1 - top.a),
      a: 1,
    });
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) {
          layers.push(c);
          if (c.a >= 1) break;
        }
      }
      let bg = { r: 255, g: 255, b: 255, a: 1 };
      for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
      return bg;
    };
    const lum = (c) => {
      const f = (v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const seen = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !n.textContent.trim()) continue;
      seen.add(el);
      if (el.closest('script, style, noscript, .xterm, .cm-editor, svg') || !visible(el)) continue;
      const s = getComputedStyle(el);
      const size = parseFloat(s.fontSize);
      if (size < 11.5) faults.push(`text ${describe(el)} is ${size}px`);
      if (!contrast || el.closest(':disabled, [aria-disabled=true]')) continue;
      const fg0 = parse(s.color);
      if (!fg0) continue;
      const bg = background(el);
      const fg = over({ ...fg0, a: fg0.a * Number(s.opacity) }, bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) faults.push(`contrast of ${describe(el)} is ${ratio.toFixed(2)}:1`);
    }
    return faults;
  }, contrast);
}

// A phone on a slow network: Fast 3G (562.5 ms round trip, 1.44 Mbit/s down,
// 675 kbit/s up) and a CPU 4x slower than this machine's, for the page.
export async function throttleLikeAPhone(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 562.5,
    downloadThroughput: ((1.6 * 1024 * 1024) / 8) * 0.9,
    uploadThroughput: ((750 * 1024) / 8) * 0.9,
  });
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  return cdp;
}
