// The Files area: a breadcrumb listing of the current project's folders with
// a filter, sizes and dates; a viewer and editor for one file; uploads; and
// a select mode for rename, move, copy and delete.
import { Fragment } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import { filesApi, formatSize, joinRel, uploadFile, type DirEntry } from './api';
import { FileView } from './FileView';
import { downloadZip, thumbURL, useWatch } from './extras';
import { useCurrentProject } from './project';
import { filesText, type FilesText } from './texts';
import './files.css';

// The open folder is "path" in the URL and the open file "file", so a reload
// or a shared link comes back to both ("dir" is what older links used).
function readNav(): { dir: string; file: string } {
  const q = new URLSearchParams(location.search);
  return { dir: q.get('path') ?? q.get('dir') ?? '', file: q.get('file') ?? '' };
}

function writeNav(dir: string, file: string, push: boolean) {
  const q = new URLSearchParams(location.search);
  q.delete('dir');
  if (dir) q.set('path', dir);
  else q.delete('path');
  if (file) q.set('file', file);
  else q.delete('file');
  const s = q.toString();
  const url = `/${s ? `?${s}` : ''}`;
  if (url === `/${location.search}`) return;
  if (push) history.pushState(null, '', url);
  else history.replaceState(null, '', url);
}

function useWide(): boolean {
  const query = '(min-width: 1024px)';
  const [wide, setWide] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const m = window.matchMedia(query);
    const on = () => setWide(m.matches);
    m.addEventListener('change', on);
    return () => m.removeEventListener('change', on);
  }, []);
  return wide;
}

function formatDate(iso: string | undefined, locale: Locale): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date();
  const sameDay = d.toDateString() === now.toDateString();
  return new Intl.DateTimeFormat(locale === 'zh' ? 'zh-CN' : 'en', sameDay ? { timeStyle: 'short' } : { dateStyle: 'medium' }).format(d);
}

type Ask =
  | { kind: 'input'; title: string; label: string; value: string; run: (v: string) => Promise<void> }
  | { kind: 'confirm'; title: string; run: () => Promise<void> };

export function FilesPanel({ locale, title }: { locale: Locale; title: string }) {
  const ft = useMemo(() => filesText(locale), [locale]);
  const project = useCurrentProject();
  const [nav, setNav] = useState(readNav);
  const [items, setItems] = useState<DirEntry[] | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [status, setStatus] = useState('');
  const [ask, setAsk] = useState<Ask | null>(null);
  const [reload, setReload] = useState(0);
  const [fileVersion, setFileVersion] = useState(0);
  const uploadInput = useRef<HTMLInputElement>(null);
  const wide = useWide();

  useEffect(() => {
    const onPop = () => setNav(readNav());
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  // A new project starts at its root.
  const projectPath = project?.path ?? '';
  const firstProject = useRef(true);
  useEffect(() => {
    if (!projectPath) return;
    if (firstProject.current) {
      firstProject.current = false;
      return;
    }
    go('', '', false);
  }, [projectPath]);

  // Live refresh: the listing reloads quietly when the folder changes, the
  // open file when it changes on disk.
  const [quiet, setQuiet] = useState(0);
  useWatch(projectPath, nav.dir, nav.file, () => setQuiet((n) => n + 1), () => setFileVersion((n) => n + 1));
  useEffect(() => {
    if (!projectPath || quiet === 0) return;
    filesApi
      .list(nav.dir)
      .then((l) => setItems(l.items ?? []))
      .catch(() => undefined);
  }, [quiet]);

  useEffect(() => {
    if (!projectPath) return;
    setError('');
    setItems(null);
    filesApi
      .list(nav.dir)
      .then((l) => setItems(l.items ?? []))
      .catch((e: Error) => {
        setItems([]);
        setError(e.message);
      });
  }, [projectPath, nav.dir, reload]);

  function go(dir: string, file: string, push = true) {
    writeNav(dir, file, push);
    setNav({ dir, file });
    setFilter('');
    setSelected(new Set());
  }

  const shown = (items ?? []).filter((i) => !filter || i.name.toLowerCase().includes(filter.toLowerCase()));
  const crumbs = nav.dir ? nav.dir.split('/') : [];

  async function runUpload(files: FileList | null) {
    if (!files || files.length === 0) return;
    let n = 0;
    for (const f of Array.from(files)) {
      try {
        await uploadFile(f, nav.dir || '.', (sent, total) =>
          setStatus(ft('uploading', { name: f.name, pct: total ? Math.round((sent / total) * 100) : 0 })),
        );
        n++;
      } catch (e) {
        setStatus(ft('failed', { msg: (e as Error).message }));
        setReload((r) => r + 1);
        return;
      }
    }
    setStatus(ft('uploaded', { n }));
    setReload((r) => r + 1);
  }

  const sel = Array.from(selected);
  const rel = (name: string) => joinRel(nav.dir, name);

  function toggle(name: string) {
    const next = new Set(selected);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    setSelected(next);
  }

  async function act(run: () => Promise<void>) {
    try {
      await run();
    } catch (e) {
      setStatus(ft('failed', { msg: (e as Error).message }));
    }
    setSelected(new Set());
    setReload((r) => r + 1);
  }

  const fileView = nav.file ? (
    <FileView key={nav.file} path={nav.file} ft={ft} beside={wide} version={fileVersion} onBack={() => go(nav.dir, '')} />
  ) : null;
  // Phones show the file instead of the list; wide screens show both.
  if (fileView && !wide) {
    return (
      <section class="panel files-panel" aria-label={title}>
        {fileView}
      </section>
    );
  }

  return (
    <section class={`panel files-panel${fileView ? ' split' : ''}`} aria-labelledby="panel-title">
      <div class="files-main">
        <h1 id="panel-title" class="panel-title">
          {title}
        </h1>
        <nav class="breadcrumb" aria-label="breadcrumb">
          <button type="button" class="crumb" onClick={() => go('', '')}>
            <Icon name="folder" size={18} />
            {ft('home')}
          </button>
          {crumbs.map((c, i) => (
            <Fragment key={i}>
              <span class="crumb-sep" aria-hidden="true">
                /
              </span>
              <button
                type="button"
                class="crumb"
                aria-current={i === crumbs.length - 1 ? 'location' : undefined}
                onClick={() => go(crumbs.slice(0, i + 1).join('/'), '')}
              >
                {c}
              </button>
            </Fragment>
          ))}
        </nav>
        <div class="files-toolbar">
          <input
            type="search"
            class="filter"
            placeholder={ft('filter')}
            aria-label={ft('filter')}
            value={filter}
            onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
          />
          <button type="button" class="chip" onClick={() => uploadInput.current?.click()} data-testid="upload-button">
            <Icon name="up" size={18} /> {ft('upload')}
          </button>
          <input
            ref={uploadInput}
            type="file"
            multiple
            hidden
            data-testid="upload-input"
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              runUpload(input.files).finally(() => (input.value = ''));
            }}
          />
          <button
            type="button"
            class="chip"
            onClick={() =>
              setAsk({
                kind: 'input',
                title: ft('newFile'),
                label: ft('fileName'),
                value: '',
                run: (v) => act(() => filesApi.createFile(nav.dir || '', v).then(() => undefined)),
              })
            }
          >
            + {ft('newFile')}
          </button>
          <button
            type="button"
            class="chip"
            onClick={() =>
              setAsk({
                kind: 'input',
                title: ft('newFolder'),
                label: ft('folderName'),
                value: '',
                run: (v) => act(() => filesApi.createDir(nav.dir || '', v).then(() => undefined)),
              })
            }
          >
            + {ft('newFolder')}
          </button>
          <button
            type="button"
            class="chip"
            aria-pressed={selecting}
            onClick={() => {
              setSelecting(!selecting);
              setSelected(new Set());
            }}
            data-testid="select-mode"
          >
            {selecting ? ft('done') : ft('select')}
          </button>
        </div>
        {status && (
          <p class="files-status" role="status">
            {status}
          </p>
        )}
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {selecting && (
          <div class="select-bar">
            <span class="grow">{ft('selected', { n: sel.length })}</span>
            <button
              type="button"
              class="chip"
              disabled={sel.length !== 1}
              onClick={() =>
                setAsk({
                  kind: 'input',
                  title: ft('rename'),
                  label: ft('newName'),
                  value: sel[0],
                  run: (v) => act(() => filesApi.rename(rel(sel[0]), v).then(() => undefined)),
                })
              }
            >
              {ft('rename')}
            </button>
            {(['move', 'copy'] as const).map((op) => (
              <button
                key={op}
                type="button"
                class="chip"
                disabled={sel.length === 0}
                onClick={() =>
                  setAsk({
                    kind: 'input',
                    title: ft(op),
                    label: ft('destination'),
                    value: nav.dir,
                    run: (dest) =>
                      act(async () => {
                        for (const name of sel) await filesApi[op](rel(name), joinRel(dest.replace(/\/+$/, ''), name));
                      }),
                  })
                }
              >
                {ft(op)}
              </button>
            ))}
            <button
              type="button"
              class="chip"
              disabled={sel.length === 0}
              data-testid="zip-selected"
              onClick={() => {
                setStatus(ft('preparingZip'));
                downloadZip(sel.map(rel))
                  .then(() => setStatus(''))
                  .catch((e: Error) => setStatus(ft('failed', { msg: e.message })));
              }}
            >
              <Icon name="down" size={18} /> {ft('downloadZip')}
            </button>
            <button
              type="button"
              class="chip danger"
              disabled={sel.length === 0}
              data-testid="delete-selected"
              onClick={() =>
                setAsk({
                  kind: 'confirm',
                  title: ft('confirmDelete', { n: sel.length }),
                  run: () =>
                    act(async () => {
                      const r = await filesApi.remove(sel.map(rel));
                      setStatus(r.errors?.length ? ft('failed', { msg: r.errors.join('; ') }) : ft('deleted', { n: r.deleted }));
                    }),
                })
              }
            >
              {ft('delete')}
            </button>
          </div>
        )}
        <ul class="list file-list" data-testid="file-list">
          {items === null && <li class="list-row muted">…</li>}
          {items !== null && items.length === 0 && !error && <li class="list-row muted">{ft('emptyFolder')}</li>}
          {items !== null && items.length > 0 && shown.length === 0 && <li class="list-row muted">{ft('noMatch')}</li>}
          {shown.map((it) => (
            <li key={it.name}>
              <div class="file-row">
                {selecting && (
                  // The label makes the whole 44 px square the checkbox's target.
                  <label class="file-check-target">
                    <input
                      type="checkbox"
                      class="file-check"
                      aria-label={it.name}
                      checked={selected.has(it.name)}
                      onChange={() => toggle(it.name)}
                    />
                  </label>
                )}
                <button
                  type="button"
                  class="list-row file-open"
                  aria-current={nav.file === rel(it.name) ? 'true' : undefined}
                  onClick={() =>
                    selecting ? toggle(it.name) : it.type === 'dir' ? go(rel(it.name), '') : go(nav.dir, rel(it.name))
                  }
                >
                  <span class={`file-icon ${it.type}`} aria-hidden="true">
                    {it.type === 'dir' ? (
                      <Icon name="folder" size={22} />
                    ) : it.type === 'image' && thumbURL(rel(it.name), it.name) ? (
                      <img class="file-thumb" src={thumbURL(rel(it.name), it.name)!} alt="" loading="lazy" />
                    ) : (
                      <Icon name={it.type === 'image' ? 'image' : 'file'} size={22} />
                    )}
                  </span>
                  <span class="grow ellipsis file-name">{it.name}</span>
                  <span class="file-meta muted">
                    {it.type !== 'dir' && <span>{formatSize(it.size)}</span>}
                    <span>{formatDate(it.modified, locale)}</span>
                  </span>
                </button>
              </div>
            </li>
          ))}
        </ul>
      </div>
      {fileView && <div class="files-detail">{fileView}</div>}
      {ask && <AskSheet ask={ask} ft={ft} onClose={() => setAsk(null)} />}
    </section>
  );
}

function AskSheet({ ask, ft, onClose }: { ask: Ask; ft: FilesText; onClose: () => void }) {
  const [value, setValue] = useState(ask.kind === 'input' ? ask.value : '');
  const [busy, setBusy] = useState(false);
  async function submit(e: Event) {
    e.preventDefault();
    if (ask.kind === 'input' && !value.trim()) return;
    setBusy(true);
    if (ask.kind === 'input') await ask.run(value.trim());
    else await ask.run();
    onClose();
  }
  return (
    <div class="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby="ask-title">
        <form class="sheet-form" onSubmit={submit}>
        <h2 id="ask-title">{ask.title}</h2>
        {ask.kind === 'input' && (
          <input
            class="text-input"
            aria-label={ask.label}
            placeholder={ask.label}
            value={value}
            autoFocus
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          />
        )}
        <div class="sheet-actions">
          <button type="button" class="chip" onClick={onClose}>
            {ft('cancel')}
          </button>
          <button type="submit" class={`primary small${ask.kind === 'confirm' ? ' danger' : ''}`} disabled={busy} data-testid="ask-ok">
            {ask.kind === 'confirm' ? ft('delete') : 'OK'}
          </button>
        </div>
        </form>
      </div>
    </div>
  );
}
