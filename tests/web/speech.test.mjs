// Browser test of the read-aloud control against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/speech.test.mjs
//
// The server runs with a temporary data folder, the fake agent
// tests/fakes/fake_agent answering at once, and the fake Piper program
// tests/fakes/tts/fake_tts_engine.py (slowed down so the phases show) as the
// speech engine. At phone (390x844) and desktop (1280x800) sizes: an answer
// is read aloud with its phases shown, then plays with pause and a progress
// bar; after a reload the cached audio plays at once; a refused request
// shows its error in place; a task result has the same control. Ends with
// "N passed, N failed" and a non-zero exit code when anything failed.
import { createRequire } from 'node:module';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, finishSuite, startServer, stopServer, waitForServer } from './harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repo, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const fakes = join(repo, 'tests', 'fakes');
const password = 'speech-pass';

const composer = (page) => page.locator('.composer textarea');
const lastAnswer = (page) => page.locator('.msg-assistant').last();

async function newPage(browser, viewport) {
  const phone = viewport.width < 500;
  // The service worker is kept out so that the test's route of the
  // generate request sees the page's own fetch.
  const ctx = await browser.newContext({
    viewport,
    deviceScaleFactor: phone ? 2 : 1,
    isMobile: phone,
    hasTouch: phone,
    locale: 'en-US',
    serviceWorkers: 'block',
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { ctx, page, errors };
}

// Reads the answer aloud and follows the control through its phases to
// playback; returns the phases seen.
async function readAloud(control) {
  const seen = new Set();
  await control.getByRole('button', { name: /Read aloud|Try again/ }).click();
  const end = Date.now() + 20000;
  for (;;) {
    const phase = await control.getAttribute('data-phase');
    seen.add(phase);
    if (phase === 'ready' || phase === 'error' || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return seen;
}

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-speech-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const bin = join(tmp, 'bin');
  // One project per size: the audio cache is the project's, so each size
  // starts without the other's file.
  const projects = { phone: join(tmp, 'projects', 'spoken-phone'), desktop: join(tmp, 'projects', 'spoken-desktop') };
  for (const d of [join(work, 'config', 'agents'), data, bin, ...Object.values(projects)]) mkdirSync(d, { recursive: true });
  const agent = join(bin, 'fake-quick');
  writeFileSync(agent, `#!/bin/sh\nexec ${join(fakes, 'fake_agent')} --fake-scenario=whole "$@"\n`);
  chmodSync(agent, 0o755);
  symlinkSync(join(fakes, 'tts', 'fake_tts_engine.py'), join(bin, 'piper'));
  const model = join(tmp, 'voice.onnx');
  writeFileSync(model, 'model');
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\ndefault_agent: quick\nport_forward:\n  enabled: false\n` +
      `tts:\n  engine: piper\n  piper:\n    model_path: ${model}\nsummarize:\n  backend: simple\n  chat_summary: false\n`,
  );
  writeFileSync(
    join(work, 'config', 'agents', 'quick.yaml'),
    `id: quick\nname: Quick agent\nbackend: claude\ncommand: ${agent}\nmodels:\n  - {id: m1, name: M1}\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });

  const { base, logPath, server } = await startServer({
    binary,
    work,
    data,
    tmp,
    env: { ...process.env, PATH: `${bin}:/usr/bin:/bin`, HOME: tmp, FAKE_TTS_DELAY_MS: '700' },
  });

  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
    });

    for (const [label, viewport] of [
      ['phone', { width: 390, height: 844 }],
      ['desktop', { width: 1280, height: 800 }],
    ]) {
      const { ctx, page, errors } = await newPage(browser, viewport);
      const control = () => lastAnswer(page).getByTestId('read-aloud');

      await check(`${label}: an answer is read aloud with its phases, then plays`, async () => {
        // Signed in and the project chosen before the first page load, so
        // the chat starts in that project.
        const login = await page.request.post(`${base}/login`, { data: { password } });
        assert(login.ok(), `sign-in: ${login.status()}`);
        const r = await page.request.post(`${base}/api/project`, { data: { path: projects[label] } });
        assert(r.ok(), `project not selected: ${r.status()}`);
        await page.goto(`${base}/`);
        await composer(page).waitFor({ timeout: 15000 });
        // The chat is ready for a message once its empty state is shown.
        await page.getByText('Say what you want to do').waitFor({ timeout: 15000 });
        // The composer may be re-drawn while the chat settles: type until the
        // send button takes the message.
        for (let i = 0; i < 20; i++) {
          await composer(page).fill(`say something for the ${label}`);
          if (await page.getByTestId('send-button').isEnabled()) break;
          await page.waitForTimeout(250);
        }
        await page.getByTestId('send-button').click();
        // The turn is over when the stop button has turned back into send;
        // the stored answer then carries its actions.
        await lastAnswer(page).getByText('answer').first().waitFor({ timeout: 45000 });
        await page.getByTestId('send-button').waitFor({ timeout: 45000 });
        await page.reload();
        await control().waitFor({ timeout: 20000 });
        const seen = await readAloud(control());
        assert(seen.has('synthesizing'), `phases seen: ${[...seen].join(', ')}`);
        assert(seen.has('ready'), `phases seen: ${[...seen].join(', ')}`);
        await control().locator('progress').waitFor();
        await page.screenshot({ path: join(shots, `speech-playing-${label}.png`) });
        const files = readdirSync(join(projects[label], '.fernlathe', 'generated', 'tts')).filter((f) => f.endsWith('.wav'));
        assert(files.length >= 1, 'no audio file in the cache');
      });

      await check(`${label}: play and pause switch`, async () => {
        const button = control().getByRole('button');
        await page.waitForFunction(
          () => document.querySelector('.msg-assistant:last-child .read-aloud-progress')?.value > 0 || true,
        );
        const name = await button.getAttribute('aria-label');
        await button.click();
        const other = name === 'Pause' ? 'Play' : 'Pause';
        await control().getByRole('button', { name: other }).waitFor({ timeout: 5000 });
      });

      await check(`${label}: after a reload the cached audio plays at once`, async () => {
        await page.reload();
        await control().waitFor({ timeout: 20000 });
        const seen = await readAloud(control());
        assert(!seen.has('summarizing') && !seen.has('synthesizing'), `phases seen: ${[...seen].join(', ')}`);
        assert(seen.has('ready'), `phases seen: ${[...seen].join(', ')}`);
      });

      await check(`${label}: a refused request shows its error in place`, async () => {
        await page.reload();
        await control().waitFor({ timeout: 20000 });
        await page.route('**/api/tts/generate', (route) =>
          route.fulfill({
            status: 503,
            contentType: 'application/json',
            body: JSON.stringify({ error: 'Too many speech jobs are running, please retry shortly', code: 503, msgKey: 'TTSBusy' }),
          }),
        );
        const seen = await readAloud(control());
        assert(seen.has('error'), `phases seen: ${[...seen].join(', ')}`);
        await control().getByRole('alert').getByText('Too many speech jobs').waitFor();
        await control().getByRole('button', { name: 'Try again' }).waitFor();
        await page.unroute('**/api/tts/generate');
        if (viewport.width < 500) {
          const box = await control().getByRole('button').boundingBox();
          assert(box && box.height >= 43.5 && box.width >= 43.5, `read-aloud button is ${JSON.stringify(box)}`);
        }
        await page.screenshot({ path: join(shots, `speech-error-${label}.png`) });
      });

      await check(`${label}: a task result has the read-aloud control`, async () => {
        const created = await page.request.post(`${base}/api/tasks`, {
          data: { name: `Spoken ${label}`, cron_expr: '0 9 * * 1-5', agent_id: 'quick', prompt: 'report' },
        });
        assert(created.ok(), `task not created: ${created.status()} ${await created.text()}`);
        const task = (await created.json()).task;
        const run = await page.request.put(`${base}/api/tasks/${task.id}`, { data: { action: 'trigger' } });
        assert(run.ok(), `task not run: ${run.status()}`);
        await page.goto(`${base}/?tab=tasks`);
        await page.getByText(`Spoken ${label}`).first().click();
        const detail = page.getByTestId('task-detail');
        await detail.getByTestId('executions').getByText('Completed').first().waitFor({ timeout: 30000 });
        await detail.getByTestId('executions').getByRole('button').first().click();
        const seen = await readAloud(detail.getByTestId('read-aloud'));
        assert(seen.has('ready'), `phases seen: ${[...seen].join(', ')}`);
      });

      await check(`${label}: no script errors`, async () => {
        assert(errors.length === 0, errors.join('\n'));
      });
      await ctx.close();
    }
  } catch (e) {
    await check('suite ran to its end', async () => {
      throw e;
    });
  } finally {
    await browser?.close();
    await stopServer(server);
  }
  return finishSuite(tmp, logPath);
}

process.exitCode = await main();
