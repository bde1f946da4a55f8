// The current project, shared by every screen (chat, files, git), and the
// picker in the top bar that changes it: recent projects, browsing the
// allowed roots, and creating a folder.
import { useEffect, useState } from 'preact/hooks';
import { projectName } from '../api';
import { call, Unauthorized } from '../http';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import { ApiError, filesApi, type DirEntry } from './api';
import { filesText } from './texts';
import './files.css';

export interface CurrentProject {
  path: string;
  homeDir: string;
}

// null: not known yet; undefined: could not be loaded.
let current: CurrentProject | null | undefined = null;
const listeners = new Set<() => void>();

function publish(next: CurrentProject | null | undefined) {
  current = next;
  listeners.forEach((l) => l());
}

// A server that is away is waited for (the shared client retries reads), so
// an outage never reads as "no project".
export async function loadProject(): Promise<void> {
  let b: Partial<CurrentProject> | null;
  try {
    b = await call<Partial<CurrentProject> | null>('GET', '/api/project');
  } catch (e) {
    if (e instanceof ApiError && !(e instanceof Unauthorized) && e.status !== 0) return publish(undefined);
    throw e;
  }
  publish({ path: b?.path ?? '', homeDir: b?.homeDir ?? '' });
}

export async function selectProject(path: string): Promise<void> {
  const r = await filesApi.setProject(path);
  publish({ path: r.path, homeDir: r.homeDir });
}

// The current project; re-renders when another screen changes it.
export function useCurrentProject(): CurrentProject | null | undefined {
  const [, tick] = useState(0);
  useEffect(() => {
    const l = () => tick((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return current;
}

export function ProjectPicker({
  locale,
  online,
  onSignedOut,
  noProjectText,
  label,
}: {
  locale: Locale;
  online: boolean;
  onSignedOut: () => void;
  noProjectText: string;
  label: string;
}) {
  const project = useCurrentProject();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!online) return;
    loadProject().catch((err) => {
      if (err instanceof Unauthorized) onSignedOut();
      else publish(undefined);
    });
  }, [online]);
  const name = project?.path ? projectName(project.path) : project === null ? '' : noProjectText;
  return (
    <>
      <button
        type="button"
        class="project project-button"
        title={project?.path || undefined}
        aria-haspopup="dialog"
        onClick={() => setOpen(true)}
        data-testid="project-button"
      >
        <Icon name="folder" size={20} class="muted" />
        <span class="project-text">
          <span class="project-label">{label}</span>
          <span class="project-name" data-testid="project-name">
            {name}
          </span>
        </span>
        <Icon name="chevron" size={16} class="muted project-chevron" />
      </button>
      {open && <PickerSheet locale={locale} current={project?.path ?? ''} onClose={() => setOpen(false)} />}
    </>
  );
}

function PickerSheet({ locale, current, onClose }: { locale: Locale; current: string; onClose: () => void }) {
  const ft = filesText(locale);
  const [tab, setTab] = useState<'recent' | 'browse'>('recent');
  const [recent, setRecent] = useState<string[] | null>(null);
  const [browsePath, setBrowsePath] = useState<string>('');
  const [listing, setListing] = useState<{ path: string; parent: string | null; dirs: DirEntry[] } | null>(null);
  const [error, setError] = useState('');
  const [newName, setNewName] = useState<string | null>(null);

  useEffect(() => {
    filesApi
      .recent()
      .then((r) => setRecent(r ?? []))
      .catch(() => setRecent([]));
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (tab !== 'browse') return;
    setError('');
    filesApi
      .browse(browsePath)
      .then((l) =>
        setListing({ path: l.path, parent: l.parent, dirs: (l.items ?? []).filter((i) => i.type === 'dir') }),
      )
      .catch((e: Error) => setError(e.message));
  }, [tab, browsePath]);

  async function choose(path: string) {
    setError('');
    try {
      await selectProject(path);
      onClose();
    } catch (e) {
      setError((e as Error).message);
    }
  }

  async function createFolder() {
    if (!newName || !listing) return;
    try {
      const r = await filesApi.createProject(listing.path, newName);
      setNewName(null);
      setBrowsePath(r.path);
    } catch (e) {
      setError(e instanceof ApiError ? e.message : String(e));
    }
  }

  const join = (dir: string, name: string) => (dir === '' ? name : dir.endsWith('/') ? dir + name : `${dir}/${name}`);

  return (
    <div class="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby="picker-title">
        <div class="sheet-head">
          <h2 id="picker-title">{ft('chooseProject')}</h2>
          <button type="button" class="icon-button" aria-label={ft('close')} onClick={onClose}>
            <Icon name="close" size={20} />
          </button>
        </div>
        <div class="segmented" role="tablist">
          <button type="button" role="tab" aria-selected={tab === 'recent'} onClick={() => setTab('recent')}>
            {ft('recentProjects')}
          </button>
          <button type="button" role="tab" aria-selected={tab === 'browse'} onClick={() => setTab('browse')}>
            {ft('browseFolders')}
          </button>
        </div>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {tab === 'recent' && (
          <ul class="list sheet-list">
            {recent === null && <li class="list-row muted">…</li>}
            {recent?.length === 0 && <li class="list-row muted">{ft('noRecent')}</li>}
            {recent?.map((p) => (
              <li key={p}>
                <button type="button" class="list-row" aria-current={p === current} onClick={() => choose(p)}>
                  <Icon name="folder" size={20} />
                  <span class="grow ellipsis">
                    <strong>{projectName(p)}</strong>
                    <small class="muted block">{p}</small>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
        {tab === 'browse' && listing && (
          <>
            <div class="picker-path">
              <button
                type="button"
                class="chip"
                disabled={listing.parent === null}
                onClick={() => listing.parent !== null && setBrowsePath(listing.parent)}
              >
                <Icon name="up" size={18} /> {ft('upOneLevel')}
              </button>
              <code class="ellipsis grow path-tail" data-testid="browse-path" title={listing.path}>
                <bdi>{listing.path || ft('roots')}</bdi>
              </code>
            </div>
            <ul class="list sheet-list">
              {listing.dirs.map((d) => (
                <li key={d.name}>
                  <button type="button" class="list-row" onClick={() => setBrowsePath(join(listing.path, d.name))}>
                    <Icon name="folder" size={20} />
                    <span class="grow ellipsis">{d.name}</span>
                    <Icon name="chevron" size={18} class="muted" />
                  </button>
                </li>
              ))}
            </ul>
            {newName !== null ? (
              <form
                class="inline-form"
                onSubmit={(e) => {
                  e.preventDefault();
                  createFolder();
                }}
              >
                <input
                  aria-label={ft('folderName')}
                  placeholder={ft('folderName')}
                  value={newName}
                  onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
                  autoFocus
                />
                <button type="submit" class="primary small">
                  {ft('create')}
                </button>
                <button type="button" class="chip" onClick={() => setNewName(null)}>
                  {ft('cancel')}
                </button>
              </form>
            ) : (
              <div class="sheet-actions">
                <button type="button" class="chip" disabled={!listing.path} onClick={() => setNewName('')}>
                  + {ft('newFolder')}
                </button>
                <button
                  type="button"
                  class="primary small"
                  disabled={!listing.path}
                  onClick={() => choose(listing.path)}
                  data-testid="use-folder"
                >
                  {ft('useThisFolder')}
                </button>
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}
