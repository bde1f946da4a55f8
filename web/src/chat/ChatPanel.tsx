// The chat screen: the current project's sessions (a drawer on phones, a
// column on wide screens) beside the open conversation, kept live by the
// event hub.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import { useCurrentProject } from '../files/project';
import { ApiError, chatApi, type AgentsInfo, type ChatSession } from './api';
import { Conversation, type ComposerChoice } from './Conversation';
import { sharedHub } from './hub';
import { onReachable } from '../connection';
import { setMarkdownCopyLabel } from './render';
import { CURRENT_KEY, CURRENT_PROJECT_KEY, FOCUS_KEY } from './open';
import { chatText, type ChatT } from './texts';
import './chat.css';

const LIST_PAGE = 20;
const FINISHED_KEY = 'fernlathe-finished-sessions';
// How long a deleted chat can be brought back.
const undoMs = 6000;

function readFinished(): Set<string> {
  try {
    return new Set(JSON.parse(localStorage.getItem(FINISHED_KEY) ?? '[]') as string[]);
  } catch {
    return new Set();
  }
}

// The session this tab shows, kept with the project it belongs to.
function remember(id: string | undefined, path: string) {
  if (!id) {
    sessionStorage.removeItem(CURRENT_KEY);
    sessionStorage.removeItem(CURRENT_PROJECT_KEY);
    return;
  }
  sessionStorage.setItem(CURRENT_KEY, id);
  sessionStorage.setItem(CURRENT_PROJECT_KEY, JSON.stringify({ path, id }));
}

// Whether the session was opened in another project than `path` (the server
// refuses it there). A session named by another screen has no note: it is
// the current project's.
function belongsElsewhere(id: string, path: string): boolean {
  try {
    const note = JSON.parse(sessionStorage.getItem(CURRENT_PROJECT_KEY) ?? 'null') as { path?: string; id?: string } | null;
    return !!note && note.id === id && note.path !== path;
  } catch {
    return false;
  }
}

function ago(iso: string, locale: Locale): string {
  const d = Date.parse(iso);
  if (!d) return '';
  const s = Math.max(0, (Date.now() - d) / 1000);
  const rtf = new Intl.RelativeTimeFormat(locale === 'zh' ? 'zh-CN' : 'en', { numeric: 'auto', style: 'narrow' });
  if (s < 60) return rtf.format(-Math.round(s), 'second');
  if (s < 3600) return rtf.format(-Math.round(s / 60), 'minute');
  if (s < 86400) return rtf.format(-Math.round(s / 3600), 'hour');
  return rtf.format(-Math.round(s / 86400), 'day');
}

export interface ChatPanelProps {
  locale: Locale;
  online: boolean;
  openSearch?: () => void;
}

export default function ChatPanel({ locale, openSearch }: ChatPanelProps) {
  const t = useMemo(() => chatText(locale), [locale]);
  setMarkdownCopyLabel(t('copy'));
  const project = useCurrentProject();
  const path = project?.path ?? '';
  const [sessions, setSessions] = useState<ChatSession[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [fallback, setFallback] = useState(false);
  const [current, setCurrent] = useState<string | undefined>(() => sessionStorage.getItem(CURRENT_KEY) ?? undefined);
  const [focus] = useState(() => {
    const v = Number(sessionStorage.getItem(FOCUS_KEY));
    sessionStorage.removeItem(FOCUS_KEY);
    return v > 0 ? v : undefined;
  });
  const [choiceFor, setChoiceFor] = useState<{ id: string; choice: ComposerChoice } | null>(null);
  const [drawer, setDrawer] = useState(false);
  const [newOpen, setNewOpen] = useState(false);
  const [agents, setAgents] = useState<AgentsInfo | null>(null);
  const [agentsKnown, setAgentsKnown] = useState(false);
  const [finished, setFinished] = useState<Set<string>>(readFinished);
  const [liveSignal, setLiveSignal] = useState(0);
  const [hubUp, setHubUp] = useState(true);
  const [error, setError] = useState('');
  const currentRef = useRef(current);
  currentRef.current = current;
  const pathRef = useRef(path);
  pathRef.current = path;
  // The project whose sessions are listed. Until it is the current one (the
  // chat follows a project switch) no conversation is shown: the session
  // open before belongs to the other project.
  const [listed, setListed] = useState('');
  const listedRef = useRef(listed);
  listedRef.current = listed;
  // Deleting takes the chat off the list at once and leaves a moment to undo
  // it; the server is told when that moment is over (or the page goes away).
  const [deleting, setDeleting] = useState<ChatSession | null>(null);
  const deletingRef = useRef(deleting);
  deletingRef.current = deleting;
  // The chips' values of each open conversation, carried into its forks.
  const choices = useRef(new Map<string, ComposerChoice>());

  const markFinished = useCallback((id: string, on: boolean) => {
    setFinished((old) => {
      if (old.has(id) === on) return old;
      const next = new Set(old);
      if (on) next.add(id);
      else next.delete(id);
      localStorage.setItem(FINISHED_KEY, JSON.stringify([...next].slice(-200)));
      return next;
    });
  }, []);

  const loadSessions = useCallback(
    async (more = false) => {
      try {
        const last = more ? sessions[sessions.length - 1] : undefined;
        const page = await chatApi.sessions(LIST_PAGE, last?.updatedAt, last?.id);
        setFallback(false);
        // A chat deleted a moment ago is still on the server until its undo
        // time is over: it stays off the list.
        const got = (page.sessions ?? []).filter((x) => x.id !== deletingRef.current?.id);
        setSessions((old) => (more ? [...old, ...got] : got));
        setHasMore(page.hasMore);
        return got;
      } catch (e) {
        // Without the sessions route the list shows the open chat only.
        if (e instanceof ApiError && e.missing) setFallback(true);
        else setError((e as Error).message);
      }
      return undefined;
    },
    [sessions],
  );

  useEffect(() => {
    chatApi
      .agents()
      .then(setAgents)
      .catch(() => setAgents(null))
      .finally(() => setAgentsKnown(true));
    // Coming back to the tab shows the open chat: its badge goes.
    const seen = () => {
      if (document.visibilityState === 'visible' && currentRef.current) markFinished(currentRef.current, false);
    };
    document.addEventListener('visibilitychange', seen);
    return () => document.removeEventListener('visibilitychange', seen);
  }, []);

  useEffect(() => {
    if (current) markFinished(current, false);
  }, [current]);

  // Back after an outage: the list as it is now.
  const reload = useRef(loadSessions);
  reload.current = loadSessions;
  useEffect(() => onReachable((up) => up && void reload.current(false)), []);

  useEffect(() => {
    if (!path) return;
    setSessions([]);
    const cur = currentRef.current;
    const switched = (listedRef.current !== '' && listedRef.current !== path) || (!!cur && belongsElsewhere(cur, path));
    if (!switched) {
      setListed(path);
      void loadSessions(false);
      return;
    }
    // The new project's newest session is opened, or a new chat when it
    // has none.
    setCurrent(undefined);
    remember(undefined, path);
    void loadSessions(false).then((list) => {
      if (pathRef.current !== path) return;
      const newest = list?.[0];
      if (newest) open(newest.id);
      setListed(path);
    });
  }, [path]);

  // Hub events: running marks, permission waits, and a badge for a session
  // that finished while it was not on screen.
  useEffect(() => {
    const hub = sharedHub();
    hub.onState = setHubUp;
    setHubUp(hub.connected);
    return hub.subscribe((u, fromCatchUp) => {
      if (u.project_path && path && u.project_path !== path) return;
      const id = u.session_id;
      const viewing = id === currentRef.current && document.visibilityState === 'visible' && !fromCatchUp;
      setSessions((old) => {
        const i = old.findIndex((s) => s.id === id);
        if (i < 0) {
          if (u.status === 'running' || u.status === 'completed') void loadSessions(false);
          return old;
        }
        const s = { ...old[i]! };
        if (u.status === 'running') s.running = true;
        if (u.status === 'completed' || u.status === 'cancelled') {
          s.running = false;
          s.pendingApproval = false;
          if (u.session_title) s.title = u.session_title;
          if (u.has_new_messages && !viewing) s.unreadCount = (s.unreadCount ?? 0) + 1;
        }
        if (u.status === 'permission_pending') s.pendingApproval = true;
        if (u.status === 'permission_resolved') s.pendingApproval = false;
        const next = [...old];
        next[i] = s;
        return next;
      });
      if ((u.status === 'completed' || u.status === 'cancelled') && !viewing) markFinished(id, true);
      if (id === currentRef.current && (u.status === 'running' || u.status === 'completed')) setLiveSignal((n) => n + 1);
    });
  }, [path, loadSessions]);

  const open = (id: string) => {
    setCurrent(id);
    remember(id, pathRef.current);
    setDrawer(false);
    markFinished(id, false);
    setSessions((old) => old.map((s) => (s.id === id ? { ...s, unreadCount: 0 } : s)));
  };

  const onSession = useCallback((id: string, title: string, agentId: string) => {
    if (currentRef.current !== id) {
      setCurrent(id);
      remember(id, pathRef.current);
    }
    setSessions((old) => {
      const i = old.findIndex((s) => s.id === id);
      if (i >= 0) {
        if (!title || old[i]!.title === title) return old;
        const next = [...old];
        next[i] = { ...old[i]!, title };
        return next;
      }
      const now = new Date().toISOString();
      return [{ id, title: title || t('newSession'), backend: '', agentId, createdAt: now, updatedAt: now }, ...old];
    });
  }, [t]);

  const deleteTimer = useRef<number | undefined>(undefined);
  const deletedOpen = useRef(false);
  useEffect(() => {
    if (!deleting) return;
    const leave = () => chatApi.deleteSessionOnExit(deleting.id);
    window.addEventListener('pagehide', leave);
    return () => window.removeEventListener('pagehide', leave);
  }, [deleting]);

  async function commitDelete(s: ChatSession) {
    try {
      await chatApi.deleteSession(s.id);
    } catch (e) {
      setError((e as Error).message);
      void loadSessions(false);
    }
  }

  function remove(s: ChatSession) {
    window.clearTimeout(deleteTimer.current);
    if (deleting) void commitDelete(deleting);
    setDeleting(s);
    setSessions((old) => old.filter((x) => x.id !== s.id));
    deletedOpen.current = s.id === current;
    if (s.id === current) {
      setCurrent(undefined);
      remember(undefined, path);
    }
    deleteTimer.current = window.setTimeout(async () => {
      await commitDelete(s);
      setDeleting(null);
      if (deletedOpen.current && !currentRef.current) void openAfterDelete();
    }, undoMs);
  }

  // The browser's chat cookie still names the deleted chat, so asking for
  // "the open chat" would be refused: open the newest other one, or a new one.
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  async function openAfterDelete() {
    const next = sessionsRef.current[0];
    if (next) return open(next.id);
    const agent = agents?.defaultAgent || agents?.agents[0]?.id;
    if (!agent) return;
    try {
      const r = await chatApi.createSession(agent);
      await loadSessions(false);
      open(r.sessionId);
    } catch (e) {
      setError((e as Error).message);
    }
  }

  function undoDelete() {
    if (!deleting) return;
    window.clearTimeout(deleteTimer.current);
    const s = deleting;
    setDeleting(null);
    setSessions((old) => [...old, s].sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)));
    if (deletedOpen.current) open(s.id);
  }

  async function rename(s: ChatSession, title: string): Promise<boolean> {
    try {
      await chatApi.updateSession(s.id, { title });
      setSessions((old) => old.map((x) => (x.id === s.id ? { ...x, title } : x)));
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    }
  }

  async function fork(id: string, beforeMessageId: number, choice = choices.current.get(id)) {
    try {
      const r = await chatApi.forkSession(id, beforeMessageId);
      // The fork goes on with what its source used, not the agent's defaults.
      if (choice) setChoiceFor({ id: r.sessionId, choice });
      await loadSessions(false);
      open(r.sessionId);
    } catch (e) {
      setError((e as Error).message);
    }
  }

  async function create(choice: ComposerChoice) {
    setError('');
    try {
      const r = await chatApi.createSession(choice.agentId);
      setChoiceFor({ id: r.sessionId, choice });
      setNewOpen(false);
      await loadSessions(false);
      open(r.sessionId);
    } catch (e) {
      setError((e as Error).message);
      setNewOpen(false);
    }
  }

  if (project === null) return <section class="panel" aria-busy="true" />;
  if (!path)
    return (
      <section class="panel">
        <p class="muted center">{t('noProject')}</p>
      </section>
    );

  // The open chat is in view: what it finished or waits for is seen.
  const waiting = sessions.filter((s) => s.id !== current && (finished.has(s.id) || s.pendingApproval)).length;
  const title = sessions.find((s) => s.id === current)?.title ?? '';

  return (
    <section class="chat" aria-label={t('chat')}>
      <aside class={`session-column ${drawer ? 'open' : ''}`} aria-label={t('sessions')}>
        <div class="session-head">
          <h2>{t('sessions')}</h2>
          <button type="button" class="primary small" onClick={() => setNewOpen(true)} data-testid="new-chat">
            + {t('newChat')}
          </button>
          {openSearch && (
            <button type="button" class="icon-button" aria-label={t('searchChats')} onClick={openSearch} data-testid="search-chats">
              <Icon name="search" />
            </button>
          )}
          <button type="button" class="icon-button drawer-close" aria-label={t('close')} onClick={() => setDrawer(false)}>
            <Icon name="close" size={20} />
          </button>
        </div>
        {fallback && <p class="muted small pad">{t('sessionFallback')}</p>}
        {!hubUp && <p class="muted small pad">{t('liveOff')}</p>}
        <SessionList
          sessions={sessions}
          current={current}
          finished={finished}
          agents={agents}
          t={t}
          locale={locale}
          onOpen={open}
          onDelete={remove}
          onFork={(s) => fork(s.id, 0)}
          onRename={rename}
        />
        {hasMore && (
          <button type="button" class="chip load-more" onClick={() => loadSessions(true)}>
            {t('loadMore')}
          </button>
        )}
        {!sessions.length && !fallback && <p class="muted small pad">{t('noSessions')}</p>}
      </aside>
      {drawer && <div class="drawer-backdrop" onClick={() => setDrawer(false)} />}
      <div class="chat-main">
        <header class="chat-bar">
          <button
            type="button"
            class="icon-button sessions-button"
            aria-label={waiting > 0 ? `${t('sessions')}: ${t('waitingBadge', { n: waiting })}` : t('sessions')}
            onClick={() => setDrawer(true)}
            data-testid="sessions-button"
          >
            <Icon name="chat" />
            {waiting > 0 && (
              <span class="badge" data-testid="away-badge" title={t('waitingBadge', { n: waiting })} aria-hidden="true">
                {waiting}
              </span>
            )}
          </button>
          <h1 class="chat-title ellipsis grow">{title}</h1>
          <button type="button" class="icon-button new-chat-compact" aria-label={t('newChat')} onClick={() => setNewOpen(true)}>
            <svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
              <path d="M12 5v14 M5 12h14" />
            </svg>
          </button>
        </header>
        {error && (
          <div class="notice notice-error" role="alert" onClick={() => setError('')}>
            {error}
          </div>
        )}
        {deleting && (
          <div class="notice undo-notice" role="status">
            <span class="grow ellipsis">{t('chatDeleted', { title: deleting.title })}</span>
            <button type="button" class="chip" onClick={undoDelete}>
              {t('undo')}
            </button>
          </div>
        )}
        {/* Opening the chat without a session starts one with the default
            agent, which the server can only refuse when there is none. */}
        {/* With no chat open the server would answer the one the browser
            last had, which may be the one waiting to be deleted. */}
        {listed !== path || (!current && (!agentsKnown || deleting)) ? (
          <div class="conversation" aria-busy="true" />
        ) : !current && agents?.agents.length === 0 ? (
          <p class="muted center pad">{t('noAgents')}</p>
        ) : (
          <Conversation
            key={`${path}|${current ?? ''}`}
            sessionId={current}
            t={t}
            agents={agents}
            initialChoice={choiceFor && choiceFor.id === current ? choiceFor.choice : undefined}
            onSession={onSession}
            onTurnEnd={() => void loadSessions(false)}
            onFork={(mid, choice) => current && fork(current, mid, choice)}
            liveSignal={liveSignal}
            locale={locale}
            onChoice={(c) => current && choices.current.set(current, c)}
            focusMessageId={focus}
          />
        )}
      </div>
      {newOpen && <NewChatSheet t={t} agents={agents} onClose={() => setNewOpen(false)} onStart={create} />}
    </section>
  );
}

function SessionList({
  sessions,
  current,
  finished,
  agents,
  t,
  locale,
  onOpen,
  onDelete,
  onFork,
  onRename,
}: {
  sessions: ChatSession[];
  current: string | undefined;
  finished: Set<string>;
  agents: AgentsInfo | null;
  t: ChatT;
  locale: Locale;
  onOpen: (id: string) => void;
  onDelete: (s: ChatSession) => void;
  onFork: (s: ChatSession) => void;
  onRename: (s: ChatSession, title: string) => Promise<boolean>;
}) {
  const [menu, setMenu] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const names = new Map(agents?.agents.map((a) => [a.id, a.name]) ?? []);
  return (
    <ul class="session-list" data-testid="session-list">
      {sessions.map((s) => {
        const agent = names.get(s.agentId ?? '') ?? s.backend;
        if (renaming === s.id)
          return (
            <li key={s.id} class="session-item" aria-current={s.id === current ? 'true' : undefined}>
              <RenameForm
                s={s}
                t={t}
                onDone={async (title) => {
                  // A refused name stays in its field.
                  if (title && title !== s.title && !(await onRename(s, title))) return false;
                  setRenaming(null);
                  return true;
                }}
              />
            </li>
          );
        return (
          <li key={s.id} class="session-item" aria-current={s.id === current ? 'true' : undefined}>
            <button type="button" class="session-row" onClick={() => onOpen(s.id)}>
              <span class="agent-avatar" aria-hidden="true">
                {(agent || '?').slice(0, 1).toUpperCase()}
              </span>
              <span class="grow session-text">
                <span class="session-title" title={s.title}>
                  {s.title}
                </span>
                <span class="session-line">
                  <span class="session-agent muted small">{agent}</span>
                  <span class="session-time muted small">{ago(s.updatedAt, locale)}</span>
                  {s.pendingApproval && (
                    <span class="badge badge-warn" title={t('waitingApproval')}>
                      ?
                    </span>
                  )}
                  {s.running && <span class="running-dot" title={t('running')} aria-label={t('running')} />}
                  {!s.running && finished.has(s.id) && (
                    <span class="badge badge-done" title={t('finished')} aria-label={t('finished')}>
                      <Icon name="check" size={14} />
                    </span>
                  )}
                  {(s.unreadCount ?? 0) > 0 && (
                    <span class="badge" aria-label={t('unread', { n: s.unreadCount! })}>
                      {s.unreadCount}
                    </span>
                  )}
                </span>
              </span>
            </button>
            <button type="button" class="icon-button" aria-label={t('actions', { title: s.title })} aria-expanded={menu === s.id} onClick={() => setMenu(menu === s.id ? null : s.id)}>
              <Icon name="more" size={20} />
            </button>
            {menu === s.id && (
              <div class="session-menu" role="menu">
                <button type="button" role="menuitem" class="chip" onClick={() => (setMenu(null), setRenaming(s.id))}>
                  {t('rename')}
                </button>
                <button type="button" role="menuitem" class="chip" onClick={() => (setMenu(null), onFork(s))}>
                  {t('fork')}
                </button>
                <button type="button" role="menuitem" class="chip danger" onClick={() => (setMenu(null), onDelete(s))}>
                  {t('delete')}
                </button>
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

// The session's name in an input, in place of its row: Enter or Save keeps
// it, Escape or Cancel leaves it as it was.
function RenameForm({ s, t, onDone }: { s: ChatSession; t: ChatT; onDone: (title: string) => Promise<boolean> }) {
  const [value, setValue] = useState(s.title);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  return (
    <form
      class="session-rename"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        if (!(await onDone(value.trim()))) setBusy(false);
      }}
    >
      <input
        ref={input}
        value={value}
        maxLength={200}
        aria-label={t('renameLabel', { title: s.title })}
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === 'Escape' && void onDone('')}
      />
      <button type="submit" class="button" disabled={busy || !value.trim()}>
        {t('saveName')}
      </button>
      <button type="button" class="button" onClick={() => void onDone('')}>
        {t('cancelRename')}
      </button>
    </form>
  );
}

function NewChatSheet({
  t,
  agents,
  onClose,
  onStart,
}: {
  t: ChatT;
  agents: AgentsInfo | null;
  onClose: () => void;
  onStart: (c: ComposerChoice) => void;
}) {
  const list = agents?.agents ?? [];
  const [agentId, setAgentId] = useState(agents?.defaultAgent || list[0]?.id || '');
  const agent = list.find((a) => a.id === agentId);
  const acp = agents?.acpStates?.[agentId];
  const [modelId, setModelId] = useState('');
  const [modeId, setModeId] = useState('');
  const [effort, setEffort] = useState('');
  useEffect(() => {
    setModelId(agent?.preferredModel ?? '');
    setModeId(agent?.preferredMode ?? '');
    setEffort(agent?.preferredThinkingEffort ?? '');
  }, [agentId]);
  const modes = acp?.modeState?.availableModes ?? [];
  const effortsFromAgent = !!acp?.thinkingEffortState?.availableLevels;
  const efforts = acp?.thinkingEffortState?.availableLevels ?? (agent?.thinkingEffortLevels ?? []).map((l) => ({ id: l, name: l }));
  // Lists the agent reported (not its configuration) say so, as the chips do.
  const fromAgent = (label: string, yes: boolean) => (yes ? `${label} (${t('fromAgent')})` : label);
  return (
    <div class="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby="new-chat-title">
        <div class="sheet-head">
          <h2 id="new-chat-title">{t('newChat')}</h2>
          <button type="button" class="icon-button" aria-label={t('close')} onClick={onClose}>
            <Icon name="close" size={20} />
          </button>
        </div>
        <div class="agent-grid" role="radiogroup" aria-label={t('agent')}>
          {list.map((a) => (
            <button key={a.id} type="button" role="radio" aria-checked={a.id === agentId} class="agent-choice" onClick={() => setAgentId(a.id)}>
              <span class="agent-avatar">{a.name.slice(0, 1).toUpperCase()}</span>
              <span class="ellipsis">{a.name}</span>
            </button>
          ))}
        </div>
        <div class="sheet-form">
          {agent && agent.models.length > 0 && (
            <label class="field">
              <span>{t('model')}</span>
              <select value={modelId} onChange={(e) => setModelId((e.target as HTMLSelectElement).value)}>
                <option value="">{t('defaultOption')}</option>
                {agent.models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
          {modes.length > 0 && (
            <label class="field">
              <span>{fromAgent(t('mode'), true)}</span>
              <select value={modeId} onChange={(e) => setModeId((e.target as HTMLSelectElement).value)}>
                <option value="">{t('defaultOption')}</option>
                {modes.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
          {efforts.length > 0 && (
            <label class="field">
              <span>{fromAgent(t('effort'), effortsFromAgent)}</span>
              <select value={effort} onChange={(e) => setEffort((e.target as HTMLSelectElement).value)}>
                <option value="">{t('defaultOption')}</option>
                {efforts.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <div class="sheet-actions">
          <button
            type="button"
            class="primary small"
            disabled={!agentId}
            data-testid="start-chat"
            onClick={() => onStart({ agentId, modelId, modeId, thinkingEffort: effort })}
          >
            {t('startChat')}
          </button>
        </div>
      </div>
    </div>
  );
}
