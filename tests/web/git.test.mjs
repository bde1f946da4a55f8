// Browser test of the web client's Git area against the real server binary.
//
//   FL_BINARY=build/fernlathe node tests/web/git.test.mjs
//
// Builds a repository in a temporary folder (no system or global git
// configuration, fixed dates, a bare origin, a merge, tags, a linked
// worktree and uncommitted changes), starts the server on a free loopback
// port, selects the repository with the port-scoped project cookie and drives
// Debian's Chromium through the Git area at 390x844 and 1280x800.
// Screenshots go to FL_SCREENSHOT_DIR (default: fernlathe-web-screenshots in
// the system's temporary folder). Ends with "N passed, N failed".
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync, openSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, check, guardBrowser, freePort, linkServerBinary, results, sleep, stopServer, waitForServer } from './harness.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(repoRoot, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const binary = resolve(process.env.FL_BINARY ?? join(repoRoot, 'build', 'fernlathe'));
const chromiumPath = process.env.FL_CHROMIUM ?? '/usr/bin/chromium';
const password = 'test-pass';

// ---- the repository --------------------------------------------------------

function gitEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_AUTHOR_NAME: 'Ada Lovelace',
    GIT_AUTHOR_EMAIL: 'ada@example.com',
    GIT_COMMITTER_NAME: 'Ada Lovelace',
    GIT_COMMITTER_EMAIL: 'ada@example.com',
    GIT_TERMINAL_PROMPT: '0',
    LC_ALL: 'C',
  };
}

function buildRepo(tmp, env) {
  const proj = join(tmp, 'proj');
  mkdirSync(proj);
  let n = 0;
  const git = (...args) => execFileSync('git', args, { cwd: proj, env: { ...env, GIT_AUTHOR_DATE: date(), GIT_COMMITTER_DATE: date() }, stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  const date = () => `2024-02-01T09:${String(Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}+01:00`;
  const write = (rel, text) => {
    mkdirSync(dirname(join(proj, rel)), { recursive: true });
    writeFileSync(join(proj, rel), text);
  };
  const commit = (msg) => {
    git('add', '-A');
    git('commit', '-q', '--allow-empty', '-m', msg);
    n++;
  };
  git('init', '-q', '-b', 'main', proj);
  execFileSync('git', ['init', '-q', '--bare', '-b', 'main', join(tmp, 'origin.git')], { env });
  git('remote', 'add', 'origin', join(tmp, 'origin.git'));

  const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1} of the server configuration notes`);
  write('src/server.ts', lines.join('\n') + '\n');
  write('README.md', '# Demo\n\nA repository for the browser test.\n');
  commit('Initial commit');
  for (let i = 1; i <= 66; i++) {
    write(`notes/note-${i % 7}.md`, `note revision ${i}\n`);
    commit(`Update note ${i % 7} (revision ${i})`);
  }
  git('tag', '-a', 'v1.0', '-m', 'First release');
  git('push', '-q', '-u', 'origin', 'main');
  git('switch', '-q', '-c', 'feature/login');
  write('src/login.ts', 'export function login() {\n  return true;\n}\n');
  commit('Add the login page');
  git('switch', '-q', 'main');
  write('docs/guide.md', 'Guide\n');
  commit('Write the guide');
  git('merge', '-q', '--no-ff', 'feature/login', '-m', "Merge branch 'feature/login' into main");
  n++;
  git('tag', 'v1.1');
  git('branch', 'other');
  git('worktree', 'add', '-q', join(tmp, 'hotfix-tree'), '-b', 'hotfix');
  writeFileSync(join(tmp, 'hotfix-tree', 'scratch.txt'), 'scratch\n');

  // Uncommitted changes: staged and unstaged in one file, an untracked file.
  const changed = [...lines];
  changed[4] = 'line 5 was rewritten and staged';
  write('src/server.ts', changed.join('\n') + '\n');
  git('add', 'src/server.ts');
  changed[20] = 'line 21 changed but not staged';
  changed.push('a new last line, not staged');
  write('src/server.ts', changed.join('\n') + '\n');
  write('TODO.txt', 'remember the milk\n');
  return proj;
}

// ---- the test ----------------------------------------------------------------

async function main() {
  if (!existsSync(binary)) {
    console.log(`FAIL server binary not found at ${binary} (set FL_BINARY)`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  const tmp = mkdtempSync(join(tmpdir(), 'fl-web-git-'));
  const work = join(tmp, 'work');
  const data = join(tmp, 'data');
  const home = join(tmp, 'home');
  mkdirSync(join(work, 'config'), { recursive: true });
  mkdirSync(data);
  mkdirSync(home);
  writeFileSync(
    join(work, 'config', 'config.yaml'),
    `password: "${password}"\nlocalhost_auth_exempt: false\nport_forward:\n  enabled: false\n`,
  );
  const shots = resolve(process.env.FL_SCREENSHOT_DIR ?? join(tmpdir(), 'fernlathe-web-screenshots'));
  mkdirSync(shots, { recursive: true });
  const env = gitEnv(home);
  const proj = buildRepo(tmp, env);

  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const logPath = join(tmp, 'server.log');
  const log = openSync(logPath, 'w');
  const server = spawn(linkServerBinary(binary, join(tmp, 'server-bin')), ['--port', String(port), '--data-dir', data], { cwd: work, env, stdio: ['ignore', log, log] });

  async function openContext(viewport) {
    const phone = viewport.width < 600;
    const ctx = await browser.newContext({
      viewport,
      deviceScaleFactor: phone ? 2 : 1,
      isMobile: phone,
      hasTouch: phone,
      locale: 'en-US',
      colorScheme: 'light',
    });
    const res = await ctx.request.post(`${base}/login`, { data: { password } });
    assert(res.status() === 200, `login answered ${res.status()}`);
    await ctx.addCookies([{ name: `fl${port}_fernlathe_project`, value: encodeURIComponent(proj), url: base }]);
    const page = await ctx.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    return { ctx, page };
  }

  const pageErrors = [];
  let browser;
  try {
    await waitForServer(base, server, 30000);
    browser = guardBrowser(await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] }));

    // ---- phone ----
    const { ctx, page } = await openContext({ width: 390, height: 844 });
    const tab = (name) => page.getByRole('tab', { name, exact: false });

    await check('phone: the Git tab opens on the working-tree changes', async () => {
      await page.goto(`${base}/?tab=git`);
      await page.getByTestId('changes').waitFor({ timeout: 15000 });
      const chip = page.getByTestId('branch-chip');
      assert((await chip.textContent()).includes('main'), 'branch chip does not name main');
      for (const group of ['Staged', 'Unstaged', 'Untracked']) await page.getByRole('heading', { name: new RegExp(`^${group}`) }).waitFor();
      await page.getByText('TODO.txt').waitFor();
      await page.screenshot({ path: join(shots, 'git-changes-phone.png') });
    });

    await check('phone: a file with staged and unstaged changes shows both diffs, unified', async () => {
      await page.getByRole('button', { name: /server\.ts/ }).first().click();
      const diff = page.getByTestId('diff');
      await diff.waitFor({ timeout: 10000 });
      assert((await diff.getAttribute('data-layout')) === 'unified', 'phone diff is not unified');
      await page.getByText('line 5 was rewritten and staged').waitFor();
      await page.getByText('line 21 changed but not staged').waitFor();
      const heads = await page.locator('.git-diff-head').allTextContents();
      assert(heads.length === 2 && heads[0].startsWith('Staged') && heads[1].startsWith('Unstaged'), `diff parts: ${heads}`);
      await page.screenshot({ path: join(shots, 'git-diff-phone.png'), fullPage: false });
      await page.getByRole('button', { name: 'Back' }).click();
      await page.getByText('TODO.txt').click();
      await page.getByText('not yet tracked by git').waitFor();
      await page.getByRole('button', { name: 'Back' }).click();
    });

    await check('phone: history loads more commits as it scrolls', async () => {
      await tab('History').click();
      const items = page.locator('.git-commit-item');
      await items.first().waitFor({ timeout: 10000 });
      assert(new URL(page.url()).searchParams.get('gv') === 'history', `URL ${page.url()}`);
      const first = await items.count();
      assert(first === 30, `first page shows ${first} commits`);
      await page.screenshot({ path: join(shots, 'git-history-phone.png') });
      for (let i = 0; i < 20 && !(await page.getByText('Beginning of history').isVisible()); i++) {
        await page.locator('.git-sentinel').scrollIntoViewIfNeeded();
        await sleep(300);
      }
      await page.getByText('Beginning of history').waitFor({ timeout: 10000 });
      const all = await items.count();
      assert(all === 70, `history shows ${all} commits, expected 70`);
    });

    await check('phone: a merge commit lists its files in labelled groups', async () => {
      await page.locator('.content').evaluate((el) => el.scrollTo(0, 0));
      await page.getByRole('button', { name: /Merge branch 'feature\/login' into main/ }).click();
      await page.getByTestId('commit-detail').waitFor({ timeout: 10000 });
      const groups = page.getByTestId('merge-group');
      await groups.first().waitFor({ timeout: 10000 });
      const titles = await groups.locator('h3').allTextContents();
      assert(titles.length === 2, `groups: ${titles}`);
      assert(titles[0].startsWith('main') && titles[1].startsWith('feature/login'), `group labels: ${titles}`);
      await page.screenshot({ path: join(shots, 'git-merge-phone.png') });
      // The merge took the file unchanged from its side: git shows no diff for it.
      await page.getByRole('button', { name: /login\.ts/ }).click();
      await page.getByText('unchanged from one side').waitFor({ timeout: 10000 });
      await page.getByRole('button', { name: 'Back' }).click();
    });

    await check('phone: switching with a dirty tree is refused clearly, then stashes and switches', async () => {
      await page.getByTestId('branch-chip').click();
      await page.getByTestId('branches').waitFor({ timeout: 10000 });
      await page.getByRole('button', { name: 'Switch other' }).click();
      const sheet = page.getByRole('alertdialog');
      await sheet.getByText('Uncommitted changes').waitFor({ timeout: 10000 });
      assert((await sheet.textContent()).includes('2 changed files'), `sheet: ${await sheet.textContent()}`);
      // The stash leaves untracked files behind, and the sheet names them.
      await sheet.getByText('These 1 untracked files are not stashed').waitFor();
      const stay = await sheet.getByTestId('sheet-items').locator('li').allTextContents();
      assert(stay.join() === 'TODO.txt', `files said to stay: ${stay}`);
      await page.screenshot({ path: join(shots, 'git-dirty-switch-phone.png') });
      await sheet.getByRole('button', { name: 'Stash and switch' }).click();
      await page
        .getByText('Switched to other; the changes to tracked files were stashed. 1 untracked files were not stashed')
        .waitFor({ timeout: 15000 });
      assert(existsSync(join(proj, 'TODO.txt')), 'the untracked file is still in the working tree');
      await page.getByTestId('branch-chip').getByText('other').waitFor({ timeout: 10000 });
      const current = execFileSync('git', ['branch', '--show-current'], { cwd: proj, env }).toString().trim();
      assert(current === 'other', `repository is on ${current}`);
      await page.getByText('1 stashes').waitFor({ timeout: 10000 });
      await page.screenshot({ path: join(shots, 'git-branches-phone.png') });
    });

    await check('phone: a rejected switch shows the reason and git\'s text', async () => {
      const hook = join(proj, '.git', 'hooks', 'post-checkout');
      writeFileSync(hook, '#!/bin/sh\necho "policy hook: no switching on Fridays" >&2\nexit 1\n', { mode: 0o755 });
      // The stash kept the untracked file, so the tree is still dirty: discard.
      await page.getByRole('button', { name: 'Switch main' }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Discard changes and switch' }).click();
      const err = page.getByTestId('outcome-error');
      await err.getByText('A git hook rejected the switch.').waitFor({ timeout: 10000 });
      await err.getByText('policy hook: no switching on Fridays').waitFor();
      rmSync(hook);
    });

    await check('phone: tags and worktrees', async () => {
      await tab('Tags').click();
      await page.getByTestId('tags').waitFor({ timeout: 10000 });
      await page.getByText('First release').waitFor();
      await page.getByText('v1.1', { exact: true }).waitFor();
      await tab('Worktrees').click();
      await page.getByTestId('worktrees').waitFor({ timeout: 10000 });
      const rows = page.getByTestId('worktree-row');
      assert((await rows.count()) === 2, `worktrees: ${await rows.count()}`);
      await rows.filter({ hasText: 'hotfix' }).getByText('1 untracked').waitFor();
      await page.screenshot({ path: join(shots, 'git-worktrees-phone.png') });
      await page.getByRole('button', { name: `Remove ${join(tmp, 'hotfix-tree')}` }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Remove', exact: true }).click();
      await page.getByRole('alertdialog').getByText('Worktree has changes').waitFor({ timeout: 10000 });
      await page.getByRole('button', { name: 'Remove anyway' }).click();
      await page.getByText(`Removed ${join(tmp, 'hotfix-tree')}`).waitFor({ timeout: 10000 });
      await page.waitForFunction(() => document.querySelectorAll('[data-testid=worktree-row]').length === 1, null, { timeout: 10000 });
      assert(!existsSync(join(tmp, 'hotfix-tree')), 'worktree folder still there');
    });
    await ctx.close();

    // ---- wide ----
    // Back on main with the stashed changes, so the wide screens show them too.
    execFileSync('git', ['switch', '-q', 'main'], { cwd: proj, env });
    execFileSync('git', ['stash', 'pop', '-q', '--index'], { cwd: proj, env });
    const wide = await openContext({ width: 1280, height: 800 });

    await check('wide: changes and a side-by-side diff beside the list', async () => {
      const p = wide.page;
      await p.goto(`${base}/?tab=git`);
      await p.getByTestId('changes').waitFor({ timeout: 15000 });
      await p.getByRole('button', { name: /server\.ts/ }).first().click();
      const diff = p.getByTestId('diff');
      await diff.waitFor({ timeout: 10000 });
      assert((await diff.getAttribute('data-layout')) === 'split', 'wide diff is not side by side');
      assert(await p.getByTestId('changes').isVisible(), 'the list is hidden beside the diff');
      await p.getByText('line 5 was rewritten and staged').waitFor();
      await p.screenshot({ path: join(shots, 'git-diff-desktop.png') });
    });

    await check('wide: history with the commit detail beside it', async () => {
      const p = wide.page;
      await p.getByRole('tab', { name: 'History' }).click();
      await p.getByRole('button', { name: /Write the guide/ }).click();
      await p.getByTestId('commit-detail').getByRole('button', { name: /guide\.md/ }).click();
      await p.getByTestId('diff').getByRole('cell', { name: 'Guide' }).waitFor({ timeout: 10000 });
      assert(await p.getByTestId('history').isVisible(), 'history list hidden');
      await p.screenshot({ path: join(shots, 'git-history-desktop.png') });
      await p.getByRole('tab', { name: 'Branches' }).click();
      await p.getByTestId('branches').waitFor({ timeout: 10000 });
      await p.screenshot({ path: join(shots, 'git-branches-desktop.png') });
    });

    await check('no script errors on the pages', async () => {
      assert(pageErrors.length === 0, pageErrors.join('\n'));
    });
    await wide.ctx.close();
    console.log(`screenshots: ${shots}`);
  } catch (err) {
    results.push({ name: 'test setup', ok: false });
    console.log(`FAIL test setup\n     ${err?.stack ?? err}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
  }

  const failed = results.filter((r) => !r.ok).length;
  if (failed) {
    const text = readFileSync(logPath, 'utf8');
    console.log(`--- server output (last 40 lines) ---\n${text.split('\n').slice(-40).join('\n')}`);
    console.log(`server folders kept for inspection: ${tmp}`);
  } else rmSync(tmp, { recursive: true, force: true });
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

process.exitCode = await main();
