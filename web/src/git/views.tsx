// The views of the Git area: working-tree changes, history with commit
// detail, branches, tags and worktrees.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { gitApi, type Branch, type Commit, type CommitFiles, type FileEntry, type Outcome, type Tag, type Worktree, type WtFile } from './api';
import { outcomeText, type GitT } from './texts';
import { Badge, DiffView, Empty, ErrorLine, Loading, Sheet, relativeDate, shortSha, type SheetAction } from './ui';

export interface ViewProps {
  t: GitT;
  locale: string;
  wide: boolean;
  notify: (text: string) => void;
  onRepoChanged: () => void;
  version: number; // bumps when the repository changed (switch, delete)
}

function errText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// List and detail: side by side on wide screens; on a phone the detail
// replaces the list and has a back button.
function Split({ wide, list, detail, onBack, t }: { wide: boolean; list: ComponentChildren; detail?: ComponentChildren; onBack: () => void; t: GitT }) {
  if (wide)
    return (
      <div class="git-split">
        <div class="git-list-col">{list}</div>
        <div class="git-detail-col">{detail}</div>
      </div>
    );
  if (!detail) return <>{list}</>;
  return (
    <div class="git-detail-phone">
      <button type="button" class="git-back" onClick={onBack}>
        <Icon name="chevron" size={20} class="flip" />
        {t('back')}
      </button>
      {detail}
    </div>
  );
}

function typeKind(type: string) {
  if (type === 'A' || type === '?') return 'accent';
  if (type === 'D') return 'danger';
  return 'warn';
}

function FileRow({ path, type, selected, onClick }: { path: string; type: string; selected: boolean; onClick: () => void }) {
  const slash = path.lastIndexOf('/');
  return (
    <li>
      <button type="button" class="git-row" aria-current={selected ? 'true' : undefined} onClick={onClick}>
        <Badge kind={typeKind(type)}>{type === '?' ? 'U' : type}</Badge>
        <span class="git-row-main">
          <span class="git-file-name">{path.slice(slash + 1)}</span>
          {slash > 0 && <span class="git-file-dir muted">{path.slice(0, slash)}</span>}
        </span>
      </button>
    </li>
  );
}

// ---- Changes -----------------------------------------------------------------

function WorkingDiff({ file, entries, t }: { file: string; entries: WtFile[]; t: GitT }) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState('');
  const staged = entries.some((e) => e.staged);
  const unstaged = entries.some((e) => !e.staged && e.type !== '?');
  const untracked = entries.every((e) => e.type === '?');
  useEffect(() => {
    setText(null);
    setError('');
    if (untracked) return;
    gitApi.diff(file).then((d) => setText(d.diff), (e) => setError(errText(e)));
  }, [file, untracked]);
  const labels = staged && unstaged ? [t('staged'), t('unstaged')] : staged ? [t('staged')] : [t('unstaged')];
  return (
    <div class="git-detail">
      <h2 class="git-detail-title">{file}</h2>
      {untracked ? (
        <p class="muted git-note">{t('untrackedNote')}</p>
      ) : error ? (
        <ErrorLine text={error} />
      ) : text === null ? (
        <Loading t={t} />
      ) : (
        <DiffView text={text} t={t} labels={labels} />
      )}
    </div>
  );
}

export function ChangesView({ t, wide, version }: ViewProps) {
  const [files, setFiles] = useState<WtFile[] | null>(null);
  const [error, setError] = useState('');
  const [selected, setSelected] = useState<string>();
  useEffect(() => {
    gitApi.workingTree().then((r) => setFiles(r.files ?? []), (e) => setError(errText(e)));
  }, [version]);
  if (error) return <ErrorLine text={error} />;
  if (!files) return <Loading t={t} />;
  if (!files.length) return <Empty icon="git" title={t('clean')} body={t('cleanBody')} />;

  const groups: [string, WtFile[]][] = [
    [t('staged'), files.filter((f) => f.staged)],
    [t('unstaged'), files.filter((f) => !f.staged && f.type !== '?')],
    [t('untracked'), files.filter((f) => f.type === '?')],
  ];
  const list = (
    <div data-testid="changes">
      {groups
        .filter(([, g]) => g.length)
        .map(([label, g]) => (
          <section key={label} class="git-group">
            <h2 class="git-group-title">
              {label} <span class="muted">{g.length}</span>
            </h2>
            <ul class="list">
              {g.map((f) => (
                <FileRow key={f.path + f.staged} path={f.path} type={f.type} selected={selected === f.path} onClick={() => setSelected(f.path)} />
              ))}
            </ul>
          </section>
        ))}
    </div>
  );
  const detail = selected ? <WorkingDiff file={selected} entries={files.filter((f) => f.path === selected)} t={t} /> : undefined;
  return <Split wide={wide} list={list} detail={detail} onBack={() => setSelected(undefined)} t={t} />;
}

// ---- History -----------------------------------------------------------------

function Refs({ refs }: { refs: string[] | null }) {
  if (!refs?.length) return null;
  return (
    <span class="git-refs">
      {refs.map((r) =>
        r === 'HEAD' ? null : r.startsWith('tag: ') ? (
          <Badge key={r} kind="tag">
            {r.slice(5)}
          </Badge>
        ) : (
          <Badge key={r} kind={refs.includes('HEAD') && refs[refs.indexOf('HEAD') + 1] === r ? 'accent' : 'plain'}>
            {r}
          </Badge>
        ),
      )}
    </span>
  );
}

function FileList({ files, selected, onPick }: { files: FileEntry[]; selected?: string; onPick: (p: string) => void }) {
  return (
    <ul class="list">
      {files.map((f) => (
        <FileRow key={f.path} path={f.path} type={f.type} selected={selected === f.path} onClick={() => onPick(f.path)} />
      ))}
    </ul>
  );
}

function CommitDetail({ commit, t, locale }: { commit: Commit; t: GitT; locale: string }) {
  const [files, setFiles] = useState<CommitFiles | null>(null);
  const [error, setError] = useState('');
  const [file, setFile] = useState<string>();
  const [diff, setDiff] = useState<string | null>(null);
  useEffect(() => {
    setFiles(null);
    setFile(undefined);
    gitApi.commitFiles(commit.sha).then(setFiles, (e) => setError(errText(e)));
  }, [commit.sha]);
  useEffect(() => {
    setDiff(null);
    if (file) gitApi.fileDiff(commit.sha, file).then((d) => setDiff(d.diff), (e) => setDiff(errText(e)));
  }, [file, commit.sha]);

  const merge = files && !Array.isArray(files);
  const isMerge = (commit.parents?.length ?? 0) > 1;
  return (
    <div class="git-detail" data-testid="commit-detail">
      <h2 class="git-detail-title">{commit.msg}</h2>
      <p class="git-meta muted">
        <code>{shortSha(commit.sha)}</code> · {commit.author} · <time dateTime={commit.date}>{relativeDate(commit.date, locale)}</time>
      </p>
      <Refs refs={commit.refs} />
      {(commit.parents?.length ?? 0) > 1 && (
        <p class="git-meta muted">
          <Badge>{t('mergeCommit')}</Badge> {t('parents')}: {commit.parents!.map(shortSha).join(', ')}
        </p>
      )}
      {error && <ErrorLine text={error} />}
      {!files && !error && <Loading t={t} />}
      {files && Array.isArray(files) && (files.length ? <FileList files={files} selected={file} onPick={setFile} /> : <p class="muted git-note">{t('noFiles')}</p>)}
      {merge &&
        ((files as { groups: { label: string; files: FileEntry[] | null }[] | null }).groups ?? []).map((g) => (
          <section key={g.label} class="git-group" data-testid="merge-group">
            <h3 class="git-group-title">
              {g.label} <span class="muted">{g.files?.length ?? 0}</span>
            </h3>
            {g.files?.length ? <FileList files={g.files} selected={file} onPick={setFile} /> : <p class="muted git-note">{t('noFiles')}</p>}
          </section>
        ))}
      {file &&
        (diff === null ? (
          <Loading t={t} />
        ) : isMerge && !diff.trim() ? (
          // git shows nothing for a file the merge took unchanged from one side.
          <p class="muted git-note">{t('mergeNoDiff')}</p>
        ) : (
          <DiffView text={diff} t={t} />
        ))}
    </div>
  );
}

export function HistoryView({ t, wide, locale, version }: ViewProps) {
  const [commits, setCommits] = useState<Commit[]>([]);
  const [hasMore, setHasMore] = useState(true);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [selected, setSelected] = useState<Commit>();
  const sentinel = useRef<HTMLLIElement>(null);
  const state = useRef({ loading: false, skip: 0, hasMore: true, gen: 0 });

  const loadMore = useCallback(() => {
    const s = state.current;
    if (s.loading || !s.hasMore) return;
    s.loading = true;
    setLoading(true);
    const gen = s.gen;
    gitApi.history(s.skip).then(
      (page) => {
        if (gen !== state.current.gen) return;
        const got = page.commits ?? [];
        s.skip += got.length;
        s.hasMore = page.hasMore;
        s.loading = false;
        setHasMore(page.hasMore);
        setLoading(false);
        setCommits((c) => [...c, ...got]);
      },
      (e) => {
        s.loading = false;
        s.hasMore = false;
        setLoading(false);
        setHasMore(false);
        setError(errText(e));
      },
    );
  }, []);

  useEffect(() => {
    state.current = { loading: false, skip: 0, hasMore: true, gen: state.current.gen + 1 };
    setCommits([]);
    setHasMore(true);
    setSelected(undefined);
    loadMore();
  }, [version]);

  // Infinite scroll: the next page loads when the end of the list comes near.
  useEffect(() => {
    const el = sentinel.current;
    if (!el) return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && loadMore(), { rootMargin: '400px' });
    io.observe(el);
    return () => io.disconnect();
  }, [commits.length, hasMore, selected, wide]);

  if (error && !commits.length) return <ErrorLine text={error} />;
  if (!hasMore && !commits.length && !loading) return <Empty icon="git" title={t('noCommits')} />;
  const list = (
    <ul class="list git-history" data-testid="history">
      {commits.map((c) => (
        <li key={c.sha} class="git-commit-item">
          <button type="button" class="git-row git-commit" aria-current={selected?.sha === c.sha ? 'true' : undefined} onClick={() => setSelected(c)}>
            <span class={`git-dot ${(c.parents?.length ?? 0) > 1 ? 'merge' : ''}`} aria-hidden="true" />
            <span class="git-row-main">
              <span class="git-commit-msg">{c.msg}</span>
              <span class="git-commit-meta muted">
                <code>{shortSha(c.sha)}</code> · {c.author} · {relativeDate(c.date, locale)}
                {c.fileCount > 0 && ` · ${c.fileCount === 1 ? t('file') : t('files', { n: c.fileCount })}`}
              </span>
              <Refs refs={c.refs} />
            </span>
          </button>
        </li>
      ))}
      <li ref={sentinel} class="git-sentinel muted">
        {hasMore ? t('loadMore') : t('endOfHistory')}
      </li>
    </ul>
  );
  const detail = selected ? <CommitDetail commit={selected} t={t} locale={locale} /> : undefined;
  return <Split wide={wide} list={list} detail={detail} onBack={() => setSelected(undefined)} t={t} />;
}

// ---- Branches ----------------------------------------------------------------

function OutcomeError({ t, outcome }: { t: GitT; outcome: Outcome }) {
  return (
    <div class="git-outcome" role="alert" data-testid="outcome-error">
      <p class="git-error">
        <Icon name="alert" size={18} />
        <span>{outcomeText(t, outcome.error)}</span>
      </p>
      {outcome.errorDetail && <pre class="git-raw">{outcome.errorDetail}</pre>}
    </div>
  );
}

export function BranchesView({ t, notify, onRepoChanged, version }: ViewProps) {
  const [data, setData] = useState<{ branches: Branch[]; stashCount?: number } | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [failure, setFailure] = useState<Outcome | null>(null);
  const [sheet, setSheet] = useState<{ title: string; body: string; note?: string; items?: string[]; actions: SheetAction[] } | null>(
    null,
  );
  useEffect(() => {
    gitApi.branches().then((r) => setData(r), (e) => setError(errText(e)));
  }, [version]);

  // The stash takes tracked changes only: untracked files stay where they
  // are (and come along to the other branch), so the user is told which.
  async function untrackedFiles(): Promise<string[]> {
    try {
      const w = await gitApi.workingTree();
      return (w.files ?? []).filter((f) => f.type === '?').map((f) => f.path);
    } catch {
      return [];
    }
  }

  async function switchTo(name: string, opts: { stash?: boolean; force?: boolean } = {}, untracked: string[] = []) {
    setSheet(null);
    setFailure(null);
    setBusy(name);
    try {
      const r = await gitApi.checkout(name, opts);
      if (r.success) {
        if (!r.stashed) notify(t('switched', { name }));
        else if (untracked.length) notify(t('switchedStashedUntracked', { name, n: untracked.length }));
        else notify(t('switchedStashed', { name }));
        onRepoChanged();
      } else if (r.error === 'dirty_worktree') {
        const stay = await untrackedFiles();
        setSheet({
          title: t('dirtyTitle'),
          body: t('dirtyBody', { n: r.untrackedCount ?? 0, name }),
          note: stay.length ? t('untrackedStay', { n: stay.length }) : undefined,
          items: stay,
          actions: [
            { label: t('stashAndSwitch'), kind: 'primary', run: () => switchTo(name, { stash: true }, stay) },
            { label: t('discardAndSwitch'), kind: 'danger', run: () => switchTo(name, { force: true }) },
            { label: t('cancel'), run: () => setSheet(null) },
          ],
        });
      } else {
        setFailure(r);
        // A hook can refuse after git already switched: read the head again.
        onRepoChanged();
      }
    } catch (e) {
      setFailure({ success: false, error: 'checkout_failed', errorDetail: errText(e) });
    } finally {
      setBusy('');
    }
  }

  function askDelete(name: string) {
    setSheet({
      title: t('deleteBranchQ', { name }),
      body: t('deleteBranchBody'),
      actions: [
        {
          label: t('delete'),
          kind: 'danger',
          run: async () => {
            setSheet(null);
            const r = await gitApi.deleteBranch(name).catch((e) => ({ success: false, error: 'delete_failed', errorDetail: errText(e) }) as Outcome);
            if (r.success) {
              notify(t('deleted', { name }));
              onRepoChanged();
            } else setFailure(r);
          },
        },
        { label: t('cancel'), run: () => setSheet(null) },
      ],
    });
  }

  if (error) return <ErrorLine text={error} />;
  if (!data) return <Loading t={t} />;
  return (
    <div data-testid="branches">
      {failure && <OutcomeError t={t} outcome={failure} />}
      {!!data.stashCount && <p class="muted git-note">{t('stashes', { n: data.stashCount })}</p>}
      <ul class="list">
        {data.branches.map((b) => (
          <li key={b.name} class="git-ref-row" data-testid="branch-row">
            <div class="git-row-main">
              <span class="git-ref-name">{b.name}</span>
              <span class="git-ref-meta">
                {b.isCurrent && <Badge kind="accent">{t('current')}</Badge>}
                {b.isDefault && <Badge>{t('default')}</Badge>}
                {b.ahead > 0 && <Badge kind="warn"><Icon name="up" size={14} /> {t('ahead', { n: b.ahead })}</Badge>}
                {b.behind > 0 && <Badge kind="warn"><Icon name="down" size={14} /> {t('behind', { n: b.behind })}</Badge>}
                {b.remoteTracking && <span class="muted">{t('tracks', { name: b.remoteTracking })}</span>}
              </span>
            </div>
            {!b.isCurrent && (
              <span class="git-ref-actions">
                <button type="button" class="git-button primary small" disabled={!!busy} onClick={() => switchTo(b.name)} aria-label={`${t('switchTo')} ${b.name}`}>
                  {busy === b.name ? t('switching') : t('switchTo')}
                </button>
                {!b.isDefault && (
                  <button type="button" class="icon-button git-delete" onClick={() => askDelete(b.name)} aria-label={`${t('delete')} ${b.name}`}>
                    <Icon name="close" size={20} />
                  </button>
                )}
              </span>
            )}
          </li>
        ))}
      </ul>
      {sheet && <Sheet {...sheet} onClose={() => setSheet(null)} />}
    </div>
  );
}

// ---- Tags --------------------------------------------------------------------

// git's "2024-03-03 10:00:02 +0200" as "2024-03-03T10:00:02+02:00".
function isoOfCreatorDate(d: string): string {
  const m = /^(\S+) (\S+) ([+-]\d\d)(\d\d)$/.exec(d);
  return m ? `${m[1]}T${m[2]}${m[3]}:${m[4]}` : d;
}

export function TagsView({ t, locale, notify, onRepoChanged, version }: ViewProps) {
  const [tags, setTags] = useState<Tag[] | null>(null);
  const [error, setError] = useState('');
  const [failure, setFailure] = useState<Outcome | null>(null);
  const [ask, setAsk] = useState<string>();
  useEffect(() => {
    gitApi.tags().then((r) => setTags(r.tags ?? []), (e) => setError(errText(e)));
  }, [version]);
  if (error) return <ErrorLine text={error} />;
  if (!tags) return <Loading t={t} />;
  if (!tags.length) return <Empty icon="git" title={t('noTags')} />;
  return (
    <div data-testid="tags">
      {failure && <OutcomeError t={t} outcome={failure} />}
      <ul class="list">
        {tags.map((tag) => (
          <li key={tag.name} class="git-ref-row">
            <div class="git-row-main">
              <span class="git-ref-name">
                <Badge kind="tag">{tag.name}</Badge> {tag.msg}
              </span>
              <span class="git-commit-meta muted">
                <code>{shortSha(tag.sha)}</code> · {tag.author} · {relativeDate(isoOfCreatorDate(tag.date), locale)}
              </span>
            </div>
            <button type="button" class="icon-button git-delete" onClick={() => setAsk(tag.name)} aria-label={`${t('delete')} ${tag.name}`}>
              <Icon name="close" size={20} />
            </button>
          </li>
        ))}
      </ul>
      {ask && (
        <Sheet
          title={t('deleteTagQ', { name: ask })}
          body={t('deleteTagBody')}
          onClose={() => setAsk(undefined)}
          actions={[
            {
              label: t('delete'),
              kind: 'danger',
              run: async () => {
                const name = ask;
                setAsk(undefined);
                const r = await gitApi.deleteTag(name).catch((e) => ({ success: false, error: 'delete_failed', errorDetail: errText(e) }) as Outcome);
                if (r.success) {
                  notify(t('deleted', { name }));
                  onRepoChanged();
                } else setFailure(r);
              },
            },
            { label: t('cancel'), run: () => setAsk(undefined) },
          ]}
        />
      )}
    </div>
  );
}

// ---- Worktrees ---------------------------------------------------------------

export function WorktreesView({ t, notify, onRepoChanged, version }: ViewProps) {
  const [trees, setTrees] = useState<Worktree[] | null>(null);
  const [error, setError] = useState('');
  const [failure, setFailure] = useState<Outcome | null>(null);
  const [sheet, setSheet] = useState<{ title: string; body: string; actions: SheetAction[] } | null>(null);
  useEffect(() => {
    gitApi.worktrees().then((r) => setTrees(r.worktrees ?? []), (e) => setError(errText(e)));
  }, [version]);

  async function remove(w: Worktree, force: boolean) {
    setSheet(null);
    setFailure(null);
    const r = await gitApi.removeWorktree(w.path, force).catch((e) => ({ success: false, error: 'delete_failed', errorDetail: errText(e) }) as Outcome);
    if (r.success) {
      notify(t('removed', { name: w.displayPath }));
      onRepoChanged();
    } else if (r.error === 'dirty_worktree') {
      setSheet({
        title: t('worktreeDirtyTitle'),
        body: t('worktreeDirtyBody'),
        actions: [
          { label: t('forceRemove'), kind: 'danger', run: () => remove(w, true) },
          { label: t('cancel'), run: () => setSheet(null) },
        ],
      });
    } else setFailure(r);
  }

  if (error) return <ErrorLine text={error} />;
  if (!trees) return <Loading t={t} />;
  return (
    <div data-testid="worktrees">
      {failure && <OutcomeError t={t} outcome={failure} />}
      <ul class="list">
        {trees.map((w) => (
          <li key={w.path} class="git-ref-row" data-testid="worktree-row">
            <div class="git-row-main">
              <span class="git-ref-name git-path" title={w.path}>
                {w.displayPath}
              </span>
              <span class="git-ref-meta">
                {w.isCurrent && <Badge kind="accent">{t('this')}</Badge>}
                <span class="muted">{w.branch || t('detached')}</span>
                {w.changeCount > 0 && <Badge kind="warn">{t('changed', { n: w.changeCount })}</Badge>}
                {w.untrackedCount > 0 && <Badge kind="warn">{t('untrackedN', { n: w.untrackedCount })}</Badge>}
                {w.locked && <Badge>{t('locked')}</Badge>}
                {w.missing && <Badge kind="danger">{t('missing')}</Badge>}
              </span>
            </div>
            {!w.isCurrent && (
              <button
                type="button"
                class="git-button small"
                onClick={() =>
                  setSheet({
                    title: t('removeWorktreeQ', { name: w.displayPath }),
                    body: t('removeWorktreeBody'),
                    actions: [
                      { label: t('remove'), kind: 'danger', run: () => remove(w, false) },
                      { label: t('cancel'), run: () => setSheet(null) },
                    ],
                  })
                }
                aria-label={`${t('remove')} ${w.displayPath}`}
              >
                {t('remove')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {sheet && <Sheet {...sheet} onClose={() => setSheet(null)} />}
    </div>
  );
}
