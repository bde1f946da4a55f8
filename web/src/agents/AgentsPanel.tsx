// The agents page: every agent the server knows, in the user's order, with
// what its ACP child announced; editing, reordering, duplicating, deleting,
// rescanning, refreshing models, and installing a missing agent program with
// its live log.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import {
  ApiError,
  byteLength,
  codePoints,
  commonPrompt,
  deleteAgent,
  duplicateAgent,
  installBackend,
  listAgents,
  importAcpSession,
  listAcpSessions,
  listBackends,
  moveItem,
  orderAgents,
  patchAgent,
  refreshModels,
  reorderPatches,
  rescanAgents,
  type AcpSession,
  type AcpState,
  type Agent,
  type AgentPatch,
  type AgentsList,
  type BackendInfo,
} from './api';
import { agentsTranslator, type AgentsT } from './texts';
import './agents.css';

const NAME_MAX = 64;
const ICON_MAX = 8;
const SPECIALTY_MAX = 128;
const PROMPT_MAX_BYTES = 32768;

const glyphs = {
  up: 'M12 19V5 M6 11l6-6 6 6',
  down: 'M12 5v14 M6 13l6 6 6-6',
  refresh: 'M20 11a8 8 0 0 0-14.5-4.5L4 8 M4 4v4h4 M4 13a8 8 0 0 0 14.5 4.5L20 16 M20 20v-4h-4',
  copy: 'M8.5 8.5h10v11h-10z M5.5 15.5v-11h10',
  trash: 'M4.5 6.5h15 M9.5 6.5V4h5v2.5 M6.5 6.5l1 13h9l1-13',
  expand: 'M6 9.5l6 6 6-6',
} as const;

function Glyph({ name }: { name: keyof typeof glyphs }) {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      <path d={glyphs[name]} />
    </svg>
  );
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function AgentsPanel({ locale, online }: { locale: Locale; online: boolean }) {
  const t = useMemo(() => agentsTranslator(locale), [locale]);
  const [list, setList] = useState<AgentsList | null>(null);
  const [backends, setBackends] = useState<BackendInfo[]>([]);
  const [loadError, setLoadError] = useState('');
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState('');
  const [open, setOpen] = useState('');

  const load = async () => {
    try {
      const [l, b] = await Promise.all([listAgents(), listBackends()]);
      setList(l);
      setBackends(b.backends);
      setLoadError('');
    } catch (err) {
      setLoadError(errorText(err));
    }
  };
  useEffect(() => {
    if (online) load();
  }, [online]);

  const ordered = useMemo(() => (list ? orderAgents(list.agents) : []), [list]);

  const run = async (what: string, fn: () => Promise<void>) => {
    setBusy(what);
    setNotice('');
    try {
      await fn();
    } catch (err) {
      setNotice(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const rescan = () =>
    run('rescan', async () => {
      const r = await rescanAgents();
      await load();
      setNotice(t('rescanDone', { n: r.agents.length }));
    });

  const move = (index: number, delta: number) =>
    run('move', async () => {
      const next = moveItem(ordered, index, index + delta);
      for (const p of reorderPatches(next)) await patchAgent(p);
      await load();
    });

  const present = new Set((list?.agents ?? []).map((a) => a.backend));
  const missing = backends.filter((b) => b.install_cmd && !present.has(b.id));

  return (
    <section class="panel agents-page" aria-labelledby="panel-title">
      <div class="agents-head">
        <h1 id="panel-title" class="panel-title">
          {t('title')}
        </h1>
        <button type="button" class="secondary" onClick={rescan} disabled={!!busy} data-testid="rescan">
          <Glyph name="refresh" />
          {busy === 'rescan' ? t('rescanning') : t('rescan')}
        </button>
      </div>
      {notice && (
        <p class="agents-notice" role="status">
          {notice}
        </p>
      )}
      {loadError && (
        <div class="form-error" role="alert">
          {t('loadFailed', { error: loadError })}{' '}
          <button type="button" class="link" onClick={load}>
            {t('retry')}
          </button>
        </div>
      )}
      {list === null && !loadError && <p class="muted">…</p>}
      {list && ordered.length === 0 && <p class="muted">{t('empty')}</p>}
      <ul class="agent-list" aria-label={t('title')}>
        {ordered.map((a, i) => (
          <AgentCard
            key={a.id}
            agent={a}
            acp={list?.acpStates?.[a.id]}
            isDefault={list?.defaultAgent === a.id}
            first={i === 0}
            last={i === ordered.length - 1}
            expanded={open === a.id}
            toggle={() => setOpen(open === a.id ? '' : a.id)}
            busy={!!busy}
            t={t}
            onMove={(d) => move(i, d)}
            reload={load}
            setNotice={setNotice}
            onOpen={setOpen}
          />
        ))}
      </ul>
      {missing.length > 0 && <MissingPrograms backends={missing} t={t} afterInstall={rescan} />}
    </section>
  );
}

interface CardProps {
  agent: Agent;
  acp?: AcpState;
  isDefault: boolean;
  first: boolean;
  last: boolean;
  expanded: boolean;
  toggle: () => void;
  busy: boolean;
  t: AgentsT;
  onMove: (delta: number) => void;
  reload: () => Promise<void>;
  setNotice: (s: string) => void;
  onOpen: (id: string) => void;
}

function modelCount(t: AgentsT, n: number): string {
  return n === 0 ? t('noModels') : n === 1 ? t('oneModel') : t('models', { n });
}

function AgentCard(props: CardProps) {
  const { agent: a, acp, isDefault, t, expanded } = props;
  return (
    <li class="agent-card" data-agent={a.id}>
      <div class="agent-row">
        <span class="agent-icon" aria-hidden="true">
          <Icon name="bot" size={22} />
        </span>
        <button type="button" class="agent-summary" aria-expanded={expanded} onClick={props.toggle}>
          <span class="agent-name">{a.name}</span>
          <span class="agent-meta">
            <span class="badge">{a.transport === 'acp-stdio' ? 'ACP' : 'CLI'}</span>
            {isDefault && <span class="badge accent">{t('defaultBadge')}</span>}
            <span class="muted">{modelCount(t, a.models.length)}</span>
          </span>
        </button>
        <div class="agent-order">
          <button type="button" class="icon-button" aria-label={`${t('moveUp')}: ${a.name}`} title={t('moveUp')}
            disabled={props.first || props.busy} onClick={() => props.onMove(-1)}>
            <Glyph name="up" />
          </button>
          <button type="button" class="icon-button" aria-label={`${t('moveDown')}: ${a.name}`} title={t('moveDown')}
            disabled={props.last || props.busy} onClick={() => props.onMove(1)}>
            <Glyph name="down" />
          </button>
        </div>
      </div>
      {acp && <Announced acp={acp} t={t} />}
      {expanded && <AgentEditor {...props} />}
      {expanded && acp?.listSessions && <AgentSessions agentId={a.id} t={t} />}
    </li>
  );
}

function Announced({ acp, t }: { acp: AcpState; t: AgentsT }) {
  const modes = acp.modeState?.availableModes ?? [];
  const efforts = acp.thinkingEffortState?.availableLevels ?? [];
  const commands = acp.commands ?? [];
  const flags = [acp.loadSession && t('canLoad'), acp.listSessions && t('canList')].filter(Boolean);
  if (!modes.length && !efforts.length && !commands.length && !flags.length) return null;
  return (
    <div class="announced" aria-label={t('announced')}>
      {modes.length > 0 && (
        <div class="chips">
          <span class="chips-label">{t('modes')}</span>
          {modes.map((m) => (
            <span class="chip" key={m.id}>{m.name || m.id}</span>
          ))}
        </div>
      )}
      {efforts.length > 0 && (
        <div class="chips">
          <span class="chips-label">{t('efforts')}</span>
          {efforts.map((e) => (
            <span class="chip" key={e.id}>{e.name || e.id}</span>
          ))}
        </div>
      )}
      {commands.length > 0 && (
        <div class="chips">
          <span class="chips-label">{t('commands')}</span>
          {commands.map((c) => (
            <span class="chip mono" key={c.name} title={c.description}>/{c.name}</span>
          ))}
        </div>
      )}
      {flags.length > 0 && (
        <div class="chips">
          <span class="chips-label">{t('sessions')}</span>
          {flags.map((f) => (
            <span class="chip" key={String(f)}>{f}</span>
          ))}
        </div>
      )}
    </div>
  );
}

function Counter({ n, max, text }: { n: number; max: number; text: string }) {
  return <span class={n > max ? 'counter over' : 'counter'}>{text}</span>;
}

function AgentEditor({ agent: a, acp, t, reload, setNotice, onOpen, isDefault }: CardProps) {
  const [name, setName] = useState(a.name);
  const [icon, setIcon] = useState(a.icon);
  const [specialty, setSpecialty] = useState(a.specialty);
  const [transport, setTransport] = useState(a.transport || 'cli');
  const [model, setModel] = useState(a.preferredModel);
  const [mode, setMode] = useState(a.preferredMode);
  const [effort, setEffort] = useState(a.preferredThinkingEffort);
  const [prompt, setPrompt] = useState(a.customSystemPrompt);
  const [common, setCommon] = useState<string | null>(null);
  const [state, setState] = useState<{ busy?: string; error?: string; ok?: string }>({});
  const id = `agent-${a.id}`;

  const modes = acp?.modeState?.availableModes ?? [];
  const efforts =
    a.thinkingEffortLevels && a.thinkingEffortLevels.length
      ? a.thinkingEffortLevels.map((l) => ({ id: l, name: l }))
      : (acp?.thinkingEffortState?.availableLevels ?? []);
  const promptBytes = byteLength(prompt);
  const tooLong =
    codePoints(name) > NAME_MAX ||
    name.trim() === '' ||
    codePoints(icon) > ICON_MAX ||
    codePoints(specialty) > SPECIALTY_MAX ||
    promptBytes > PROMPT_MAX_BYTES;

  const act = async (what: string, fn: () => Promise<string | void>) => {
    setState({ busy: what });
    try {
      const ok = await fn();
      setState({ ok: ok || undefined });
    } catch (err) {
      setState({ error: err instanceof ApiError || err instanceof Error ? err.message : String(err) });
    }
  };

  const save = () =>
    act('save', async () => {
      const p: AgentPatch = { id: a.id };
      if (name !== a.name) p.name = name;
      if (icon !== a.icon) p.icon = icon;
      if (specialty !== a.specialty) p.specialty = specialty;
      if (transport !== a.transport) p.transport = transport;
      if (model !== a.preferredModel) p.preferred_model = model;
      if (mode !== a.preferredMode) p.preferred_mode = mode;
      if (effort !== a.preferredThinkingEffort) p.preferred_thinking_effort = effort;
      if (prompt !== a.customSystemPrompt) p.custom_system_prompt = prompt;
      if (Object.keys(p).length > 1) await patchAgent(p);
      await reload();
      return t('saved');
    });

  const duplicate = () =>
    act('duplicate', async () => {
      const copyName = window.prompt(t('duplicateName'), t('copySuffix', { name: a.name }));
      if (!copyName) return;
      const copy = await duplicateAgent(a.id, copyName);
      await reload();
      onOpen(copy.id);
    });

  const remove = () =>
    act('delete', async () => {
      if (!window.confirm(t('confirmDelete', { name: a.name }))) return;
      await deleteAgent(a.id);
      setNotice('');
      await reload();
    });

  const refresh = () =>
    act('refresh', async () => {
      const r = await refreshModels(a.id);
      await reload();
      return t('modelsRefreshed', { n: r.models.length });
    });

  return (
    <form
      class="agent-editor"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <div class="field-grid">
        <label class="field">
          <span class="field-label">
            {t('name')} <Counter n={codePoints(name)} max={NAME_MAX} text={t('chars', { n: codePoints(name), max: NAME_MAX })} />
          </span>
          <input id={`${id}-name`} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label class="field narrow">
          <span class="field-label">
            {t('icon')} <Counter n={codePoints(icon)} max={ICON_MAX} text={t('chars', { n: codePoints(icon), max: ICON_MAX })} />
          </span>
          <input value={icon} onInput={(e) => setIcon(e.currentTarget.value)} />
        </label>
      </div>
      <label class="field">
        <span class="field-label">
          {t('description')}{' '}
          <Counter n={codePoints(specialty)} max={SPECIALTY_MAX} text={t('chars', { n: codePoints(specialty), max: SPECIALTY_MAX })} />
        </span>
        <input value={specialty} onInput={(e) => setSpecialty(e.currentTarget.value)} />
      </label>
      <div class="field-grid">
        <label class="field">
          <span class="field-label">{t('preferredModel')}</span>
          <select value={model} onChange={(e) => setModel(e.currentTarget.value)}>
            <option value="">{t('none')}</option>
            {a.models.map((m) => (
              <option key={m.id} value={m.id}>{m.name || m.id}</option>
            ))}
          </select>
        </label>
        {(modes.length > 0 || mode) && (
          <label class="field">
            <span class="field-label">{t('preferredMode')}</span>
            <select value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
              <option value="">{t('none')}</option>
              {modes.map((m) => (
                <option key={m.id} value={m.id}>{m.name || m.id}</option>
              ))}
            </select>
          </label>
        )}
        {(efforts.length > 0 || effort) && (
          <label class="field">
            <span class="field-label">{t('preferredEffort')}</span>
            <select value={effort} onChange={(e) => setEffort(e.currentTarget.value)}>
              <option value="">{t('none')}</option>
              {efforts.map((l) => (
                <option key={l.id} value={l.id}>{l.name || l.id}</option>
              ))}
            </select>
          </label>
        )}
        <label class="field">
          <span class="field-label">{t('transport')}</span>
          <select value={transport} onChange={(e) => setTransport(e.currentTarget.value)}>
            <option value="cli">{t('transportCli')}</option>
            {(a.acpCommand || a.transport === 'acp-stdio') && <option value="acp-stdio">{t('transportAcp')}</option>}
          </select>
        </label>
      </div>
      <label class="field">
        <span class="field-label">
          {t('customPrompt')}{' '}
          <Counter n={promptBytes} max={PROMPT_MAX_BYTES} text={t('bytes', { n: promptBytes, max: PROMPT_MAX_BYTES })} />
        </span>
        <textarea rows={6} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />
        <span class="hint">{t('promptHint')}</span>
      </label>
      <details
        class="common-prompt"
        onToggle={(e) => {
          if ((e.currentTarget as HTMLDetailsElement).open && common === null)
            commonPrompt().then((r) => setCommon(r.commonPrompt), () => setCommon(''));
        }}
      >
        <summary>{t('showCommonPrompt')}</summary>
        <pre>{common ?? '…'}</pre>
      </details>
      {state.error && (
        <p class="form-error" role="alert">
          {state.error}
        </p>
      )}
      {state.ok && (
        <p class="agents-ok" role="status">
          {state.ok}
        </p>
      )}
      <div class="editor-actions">
        <button type="submit" class="primary" disabled={!!state.busy || tooLong}>
          {state.busy === 'save' ? t('saving') : t('save')}
        </button>
        {a.canRefreshModels && (
          <button type="button" class="secondary" onClick={refresh} disabled={!!state.busy}>
            <Glyph name="refresh" />
            {state.busy === 'refresh' ? t('refreshing') : t('refreshModels')}
          </button>
        )}
        <button type="button" class="secondary" onClick={duplicate} disabled={!!state.busy}>
          <Glyph name="copy" />
          {t('duplicate')}
        </button>
        {!isDefault && (
          <button type="button" class="secondary danger" onClick={remove} disabled={!!state.busy}>
            <Glyph name="trash" />
            {t('delete')}
          </button>
        )}
      </div>
    </form>
  );
}

function AgentSessions({ agentId, t }: { agentId: string; t: AgentsT }) {
  const [sessions, setSessions] = useState<AcpSession[] | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');

  const load = async (from?: string) => {
    setBusy('list');
    setError('');
    try {
      const page = await listAcpSessions(agentId, from);
      setSessions((prev) => [...(from && prev ? prev : []), ...page.sessions]);
      setCursor(page.nextCursor);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy('');
    }
  };

  const importOne = async (s: AcpSession) => {
    setBusy(s.sessionId);
    setError('');
    try {
      const r = await importAcpSession(agentId, s.sessionId);
      // The chat opens the imported conversation.
      location.assign(`/?session=${encodeURIComponent(r.sessionId)}`);
    } catch (err) {
      setError(errorText(err));
      setBusy('');
    }
  };

  return (
    <div class="agent-sessions">
      <details
        onToggle={(e) => {
          if ((e.currentTarget as HTMLDetailsElement).open && sessions === null) load();
        }}
      >
        <summary>{t('agentSessions')}</summary>
        <p class="hint">{t('agentSessionsHint')}</p>
        {sessions !== null && sessions.length === 0 && !busy && <p class="muted">{t('noAgentSessions')}</p>}
        {sessions && sessions.length > 0 && (
          <ul class="group" data-testid="agent-sessions">
            {sessions.map((s) => (
              <li key={s.sessionId} class="missing-row">
                <span class="grow missing-text">
                  <span class="agent-name">{s.title || s.sessionId}</span>
                  <code class="muted">
                    {s.cwd}
                    {s.updatedAt ? ` · ${new Date(s.updatedAt).toLocaleString()}` : ''}
                  </code>
                </span>
                <button type="button" class="secondary" disabled={!!busy} onClick={() => importOne(s)}>
                  {busy === s.sessionId ? t('importing') : t('importSession')}
                </button>
              </li>
            ))}
          </ul>
        )}
        {cursor && (
          <button type="button" class="secondary" disabled={!!busy} onClick={() => load(cursor)}>
            {t('loadMore')}
          </button>
        )}
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
      </details>
    </div>
  );
}

function MissingPrograms({ backends, t, afterInstall }: { backends: BackendInfo[]; t: AgentsT; afterInstall: () => void }) {
  const [running, setRunning] = useState('');
  const [log, setLog] = useState<{ line: string; stream: string }[]>([]);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [shown, setShown] = useState('');
  const logRef = useRef<HTMLPreElement>(null);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => () => abort.current?.abort(), []);
  useEffect(() => {
    logRef.current?.scrollTo({ top: logRef.current.scrollHeight });
  }, [log]);

  const install = async (b: BackendInfo) => {
    setRunning(b.id);
    setShown(b.id);
    setLog([]);
    setResult(null);
    abort.current = new AbortController();
    let finished = false;
    try {
      await installBackend(
        b.id,
        (e) => {
          if (e.event === 'install_start') setLog((l) => [...l, { line: `$ ${e.command}`, stream: 'cmd' }]);
          else if (e.event === 'install_log') setLog((l) => [...l, { line: e.line, stream: e.stream }]);
          else if (e.event === 'install_error') {
            finished = true;
            setResult({ ok: false, text: t('installFailed', { error: e.error }) });
          } else if (e.event === 'install_success') {
            finished = true;
            setResult({ ok: true, text: t('installDone') });
          }
        },
        abort.current.signal,
      );
      if (!finished) setResult({ ok: false, text: t('installFailed', { error: '—' }) });
    } catch (err) {
      setResult({ ok: false, text: t('installFailed', { error: errorText(err) }) });
    } finally {
      setRunning('');
    }
    if (finished) afterInstall();
  };

  return (
    <div class="missing">
      <h2 class="section-title">{t('missing')}</h2>
      <p class="hint">{t('missingHint')}</p>
      <ul class="group">
        {backends.map((b) => (
          <li key={b.id} class="missing-row" data-backend={b.id}>
            <span class="agent-icon" aria-hidden="true">
              <Icon name="bot" size={22} />
            </span>
            <span class="grow missing-text">
              <span class="agent-name">{b.name}</span>
              <code class="muted">{b.install_cmd}</code>
            </span>
            <button type="button" class="secondary" disabled={!!running} onClick={() => install(b)}>
              {running === b.id ? t('installing') : t('install')}
            </button>
          </li>
        ))}
      </ul>
      {shown && (
        <div class="install-box">
          <h3 class="section-title">{t('installLog')}</h3>
          <pre class="install-log" ref={logRef} aria-live="polite" data-testid="install-log">
            {log.map((l, i) => (
              <span key={i} class={`log-${l.stream}`}>
                {l.line}
                {'\n'}
              </span>
            ))}
          </pre>
          {result && (
            <p class={result.ok ? 'agents-ok' : 'form-error'} role="status" data-testid="install-result">
              {result.text}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
