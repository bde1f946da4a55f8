// The Tasks screen: the current project's scheduled tasks with their next
// run, last result and status; a form to create or edit one with cron
// presets and a plain-words preview; a task's runs with status, duration and
// unread marks, each of which opens as a chat to read and continue.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { sharedHub } from '../chat/hub';
import { Icon } from '../icons';
import { ApiError } from '../http';
import { answerOf, tasksApi, type Execution, type Task, type TaskInput } from './api';
import { cronProblem, describeCron, presets } from './cron';
import { formatDuration, formatTime, tasksText, type TasksText } from './texts';
import { ReadAloud } from '../speech/ReadAloud';
import './tasks.css';

// The chat opens the session named under this key (its own storage key).
const CHAT_SESSION_KEY = 'fernlathe-chat-session';
const PAGE = 20;
const refreshMs = 10000;
const runningRefreshMs = 3000;

export interface TasksPanelProps {
  locale: Locale;
  online: boolean;
  openChat: (sessionId: string) => void;
}

interface Confirm {
  text: string;
  label: string;
  run: () => Promise<void>;
}

export function openChatSession(sessionId: string, go: () => void) {
  sessionStorage.setItem(CHAT_SESSION_KEY, sessionId);
  go();
}

export function TasksPanel({ locale, online, openChat }: TasksPanelProps) {
  const tx = tasksText(locale);
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [last, setLast] = useState<Record<number, Execution | undefined>>({});
  const [selected, setSelected] = useState<number | undefined>();
  const [form, setForm] = useState<Task | 'new' | undefined>();
  const [confirm, setConfirm] = useState<Confirm | undefined>();
  const [error, setError] = useState('');
  const [noProject, setNoProject] = useState(false);
  const [agents, setAgents] = useState<{ id: string; name: string }[]>([]);
  const [defaultAgent, setDefaultAgent] = useState('');
  const [tick, setTick] = useState(0);

  const explain = (e: unknown) => {
    if (!(e instanceof ApiError)) return tx('failed');
    if (e.key === 'TaskAlreadyRunning') return tx('alreadyRunning');
    if (e.key === 'SessionLimitReached') return tx('sessionLimit');
    return e.message || tx('failed');
  };

  const load = async () => {
    try {
      const r = await tasksApi.list();
      setNoProject(false);
      setTasks(r.tasks);
      // The newest run of each task, for its last result.
      const pairs = await Promise.all(
        r.tasks.map(async (t) => {
          try {
            const page = await tasksApi.executions(t.id, 1);
            return [t.id, page.executions[0]] as const;
          } catch {
            return [t.id, undefined] as const;
          }
        }),
      );
      setLast(Object.fromEntries(pairs));
    } catch (e) {
      if (e instanceof ApiError && e.key === 'NoProjectSelected') setNoProject(true);
      else setError(explain(e));
      setTasks((old) => old ?? []);
    }
  };

  useEffect(() => {
    if (!online) return;
    void load();
    tasksApi
      .agents()
      .then((a) => {
        setAgents(a.agents.map((x) => ({ id: x.id, name: x.name })));
        setDefaultAgent(a.defaultAgent ?? a.agents[0]?.id ?? '');
      })
      .catch(() => setAgents([]));
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') {
        void load();
        setTick((n) => n + 1);
      }
    }, refreshMs);
    return () => clearInterval(timer);
  }, [online]);

  const task = tasks?.find((t) => t.id === selected);
  const act = async (fn: () => Promise<unknown>) => {
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(explain(e));
    }
    await load();
    setTick((n) => n + 1);
    window.dispatchEvent(new Event('fernlathe-tasks-changed'));
  };

  // Task events of the hub refresh the screen at once.
  useEffect(
    () =>
      sharedHub().subscribeEvents((event) => {
        if (event !== 'task_update') return;
        void load();
        setTick((n) => n + 1);
      }),
    [],
  );

  const list = (
    <div class="tasks-list" data-testid="tasks-list">
      <div class="tasks-heading-row">
        <h1 id="panel-title" class="panel-title">
          {tx('title')}
        </h1>
        <button class="primary tasks-new" type="button" onClick={() => setForm('new')} disabled={noProject}>
          <Icon name="plus" size={20} />
          {tx('newTask')}
        </button>
      </div>
      {noProject && <p class="tasks-note">{tx('noProject')}</p>}
      {tasks === null && <p class="tasks-note">{tx('loading')}</p>}
      {tasks && tasks.length === 0 && !noProject && <p class="tasks-note">{tx('empty')}</p>}
      <ul class="list">
        {tasks?.map((t) => (
          <li key={t.id}>
            <button
              type="button"
              class={`list-row task-row${t.id === selected ? ' selected' : ''}`}
              onClick={() => {
                setSelected(t.id);
                setForm(undefined);
              }}
              aria-label={t.name}
            >
              <span class="grow task-main">
                <span class="task-name">
                  {t.name}
                  {(t.unreadCount ?? 0) > 0 && (
                    <span class="badge" data-testid="task-unread" aria-label={tx('unread', { n: t.unreadCount ?? 0 })}>
                      {t.unreadCount}
                    </span>
                  )}
                </span>
                <span class="task-sub">{describeCron(t.cronExpr, locale) ?? tx('customSchedule', { expr: t.cronExpr })}</span>
                <span class="task-sub muted">
                  {tx('nextRun')}: {t.nextRunAt && t.status === 'active' ? formatTime(t.nextRunAt, locale) : tx('none')}
                  {' · '}
                  {tx('lastResult')}:{' '}
                  {last[t.id] ? <ExecStatus status={last[t.id]!.status} tx={tx} /> : tx('never')}
                </span>
              </span>
              <StatusChip task={t} tx={tx} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );

  let main = null;
  if (form) {
    main = (
      <TaskForm
        key={form === 'new' ? 'new' : form.id}
        task={form === 'new' ? undefined : form}
        agents={agents}
        defaultAgent={defaultAgent}
        locale={locale}
        tx={tx}
        onCancel={() => setForm(undefined)}
        onSaved={async (t) => {
          setForm(undefined);
          setSelected(t.id);
          await load();
        }}
      />
    );
  } else if (task) {
    main = (
      <TaskDetail
        key={task.id}
        task={task}
        locale={locale}
        tx={tx}
        tick={tick}
        onBack={() => setSelected(undefined)}
        onEdit={() => setForm(task)}
        act={act}
        ask={setConfirm}
        openChat={openChat}
        setError={(e) => setError(explain(e))}
        agentName={agents.find((a) => a.id === task.agentId)?.name || task.agentId}
      />
    );
  }

  return (
    <section class={`panel tasks${main ? ' has-detail' : ''}`} aria-labelledby="panel-title">
      {error && (
        <div class="tasks-error" role="alert">
          <Icon name="alert" size={18} />
          <span class="grow">{error}</span>
          <button type="button" class="icon-button" aria-label={tx('cancel')} onClick={() => setError('')}>
            <Icon name="close" size={18} />
          </button>
        </div>
      )}
      <div class="tasks-columns">
        {list}
        {main && <div class="tasks-detail">{main}</div>}
      </div>
      {confirm && (
        <div class="tasks-confirm-backdrop">
          <div class="tasks-confirm" role="alertdialog" aria-modal="true" aria-labelledby="tasks-confirm-text">
            <p id="tasks-confirm-text">{confirm.text}</p>
            <div class="tasks-actions">
              <button type="button" onClick={() => setConfirm(undefined)}>
                {tx('cancel')}
              </button>
              <button
                type="button"
                class="danger"
                onClick={async () => {
                  const c = confirm;
                  setConfirm(undefined);
                  await c.run();
                }}
              >
                {confirm.label}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}

function StatusChip({ task, tx }: { task: Task; tx: TasksText }) {
  if ((task.runningCount ?? 0) > 0)
    return (
      <span class="chip running" data-testid="task-status">
        {tx('running')}
      </span>
    );
  const key = task.status === 'paused' ? 'statusPaused' : task.status === 'completed' ? 'statusCompleted' : 'statusActive';
  return (
    <span class={`chip ${task.status}`} data-testid="task-status">
      {tx(key)}
    </span>
  );
}

function ExecStatus({ status, tx }: { status: string; tx: TasksText }) {
  const key = (['running', 'completed', 'failed', 'cancelled'].includes(status) ? `exec_${status}` : 'exec_failed') as
    | 'exec_running'
    | 'exec_completed'
    | 'exec_failed'
    | 'exec_cancelled';
  return <span class={`exec-status ${status}`}>{tx(key)}</span>;
}

// A destructive action: asks first, with the action's own label.
function DangerButton(props: { ask: (c: Confirm) => void; label: string; text: string; run: () => Promise<void> }) {
  return (
    <button type="button" class="danger" onClick={() => props.ask({ text: props.text, label: props.label, run: props.run })}>
      {props.label}
    </button>
  );
}

interface DetailProps {
  task: Task;
  locale: Locale;
  tx: TasksText;
  tick: number;
  onBack: () => void;
  onEdit: () => void;
  act: (fn: () => Promise<unknown>) => Promise<void>;
  ask: (c: Confirm) => void;
  openChat: (sessionId: string) => void;
  setError: (e: unknown) => void;
  // The agent as the user knows it (its id when it is gone).
  agentName: string;
}

function TaskDetail({ task, locale, tx, tick, onBack, onEdit, act, ask, openChat, setError, agentName }: DetailProps) {
  const [execs, setExecs] = useState<Execution[] | null>(null);
  const [hasMore, setHasMore] = useState(false);
  const [open, setOpen] = useState<number | undefined>();
  const [running, setRunning] = useState(task.runningExecutions ?? []);
  const execsRef = useRef<Execution[] | null>(null);
  execsRef.current = execs;

  const reload = async () => {
    try {
      const [full, page] = await Promise.all([
        tasksApi.get(task.id),
        tasksApi.executions(task.id, Math.max(PAGE, execsRef.current?.length ?? 0)),
      ]);
      setRunning(full.runningExecutions ?? []);
      setExecs(page.executions);
      setHasMore(page.hasMore ?? false);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    void reload();
  }, [task.id, tick, task.updatedAt, task.runningCount]);
  // A run in progress is followed closely.
  useEffect(() => {
    if (running.length === 0) return;
    const timer = setInterval(() => void reload(), runningRefreshMs);
    return () => clearInterval(timer);
  }, [running.length]);

  const more = async () => {
    try {
      const page = await tasksApi.executions(task.id, PAGE, execs?.[execs.length - 1]);
      setExecs((old) => [...(old ?? []), ...page.executions]);
      setHasMore(page.hasMore ?? false);
    } catch (e) {
      setError(e);
    }
  };
  const expand = async (e: Execution) => {
    setOpen(open === e.id ? undefined : e.id);
    if (e.isUnread) {
      await act(() => tasksApi.action(task.id, 'read', e.id));
      setExecs((old) => old?.map((x) => (x.id === e.id ? { ...x, isUnread: false } : x)) ?? null);
    }
  };
  const continueRun = async (e: Execution) => {
    try {
      const r = await tasksApi.continueRun(task.id, e.id);
      openChat(r.sessionId);
    } catch (err) {
      setError(err);
    }
  };
  const schedule = describeCron(task.cronExpr, locale) ?? tx('customSchedule', { expr: task.cronExpr });

  return (
    <div class="task-detail" data-testid="task-detail">
      <div class="tasks-heading-row">
        <button type="button" class="icon-button tasks-back" onClick={onBack} aria-label={tx('back')}>
          <Icon name="back" size={22} />
        </button>
        <h2 class="grow task-title">{task.name}</h2>
        <StatusChip task={{ ...task, runningCount: running.length }} tx={tx} />
      </div>
      <dl class="task-facts">
        <dt>{tx('schedule')}</dt>
        <dd>
          {schedule} <code>{task.cronExpr}</code>
        </dd>
        <dt>{tx('nextRun')}</dt>
        <dd>{task.nextRunAt && task.status === 'active' ? formatTime(task.nextRunAt, locale) : tx('none')}</dd>
        <dt>{tx('lastRun')}</dt>
        <dd>{task.lastRunAt ? formatTime(task.lastRunAt, locale) : tx('never')}</dd>
        <dt>{tx('agent')}</dt>
        <dd data-testid="task-agent">{agentName}</dd>
        <dt>{tx('prompt')}</dt>
        <dd class="task-prompt">{task.prompt}</dd>
      </dl>
      <div class="tasks-actions wrap">
        <button type="button" class="primary" onClick={() => act(() => tasksApi.action(task.id, 'trigger'))}>
          <Icon name="play" size={18} />
          {tx('runNow')}
        </button>
        {task.status === 'paused' ? (
          <button type="button" onClick={() => act(() => tasksApi.action(task.id, 'resume'))}>
            {tx('resume')}
          </button>
        ) : task.status === 'active' ? (
          <button type="button" onClick={() => act(() => tasksApi.action(task.id, 'pause'))}>
            {tx('pause')}
          </button>
        ) : null}
        <button type="button" onClick={onEdit}>
          {tx('edit')}
        </button>
        <DangerButton
          ask={ask}
          label={tx('delete')}
          text={tx('confirmDelete', { name: task.name })}
          run={() =>
            act(async () => {
              await tasksApi.remove(task.id);
              onBack();
            })
          }
        />
      </div>

      {running.map((r) => (
        <div class="task-running" key={r.id} data-testid="task-running">
          <span class="spinner" aria-hidden="true" />
          <span class="grow">
            {r.waitingPermission ? tx('waiting') : tx('running')} · {formatTime(r.startedAt, locale)}
          </span>
          <button type="button" onClick={() => openChat(r.id)}>
            {tx('watch')}
          </button>
          <DangerButton
            ask={ask}
            label={tx('stop')}
            text={tx('confirmStop', { name: task.name })}
            run={() => act(() => tasksApi.action(task.id, 'cancel', r.id))}
          />
        </div>
      ))}

      <div class="tasks-heading-row">
        <h3 class="tasks-subheading grow">{tx('executions')}</h3>
        {(task.unreadCount ?? 0) > 0 && (
          <button type="button" onClick={() => act(() => tasksApi.action(task.id, 'read'))}>
            {tx('markAllRead')}
          </button>
        )}
      </div>
      {execs === null && <p class="tasks-note">{tx('loading')}</p>}
      {execs?.length === 0 && <p class="tasks-note">{tx('noExecutions')}</p>}
      <ul class="list execs" data-testid="executions">
        {execs?.map((e) => {
          const a = answerOf(e.content);
          return (
            <li key={e.id} class="exec">
              <button type="button" class="list-row exec-row" onClick={() => expand(e)} aria-expanded={open === e.id}>
                {e.isUnread && <span class="dot" data-testid="exec-unread" aria-label={tx('unreadMark')} />}
                <span class="grow">
                  <ExecStatus status={e.status} tx={tx} />
                  <span class="muted">
                    {' · '}
                    {formatTime(e.createdAt, locale)} · {e.triggerType === 'manual' ? tx('manual') : tx('auto')}
                    {a.durationMs > 0 && ` · ${formatDuration(a.durationMs)}`}
                  </span>
                </span>
                <Icon name="chevron" size={18} class="muted" />
              </button>
              {open === e.id && (
                <div class="exec-body">
                  {e.summary && <p class="exec-summary">{e.summary}</p>}
                  <pre class={`exec-answer${a.error ? ' error' : ''}`}>{a.text || tx('noAnswer')}</pre>
                  {!a.error && a.text && e.status !== 'running' && <ReadAloud text={a.text} />}
                  <div class="tasks-actions wrap">
                    {e.status === 'running' ? (
                      <button type="button" onClick={() => openChat(e.sessionId)}>
                        {tx('watch')}
                      </button>
                    ) : (
                      <button type="button" class="primary" onClick={() => continueRun(e)}>
                        {tx('openChat')}
                      </button>
                    )}
                    {e.status !== 'running' && (
                      <DangerButton
                        ask={ask}
                        label={tx('deleteRun')}
                        text={tx('confirmDeleteRun')}
                        run={() => act(() => tasksApi.action(task.id, 'deleteExecution', e.id))}
                      />
                    )}
                  </div>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      {hasMore && (
        <button type="button" class="tasks-more" onClick={more}>
          {tx('loadMore')}
        </button>
      )}
    </div>
  );
}

interface FormProps {
  task?: Task;
  agents: { id: string; name: string }[];
  defaultAgent: string;
  locale: Locale;
  tx: TasksText;
  onCancel: () => void;
  onSaved: (t: Task) => Promise<void>;
}

function TaskForm({ task, agents, defaultAgent, locale, tx, onCancel, onSaved }: FormProps) {
  const [v, setV] = useState<TaskInput>(() => ({
    name: task?.name ?? '',
    cron_expr: task?.cronExpr ?? '0 9 * * *',
    agent_id: task?.agentId ?? defaultAgent,
    prompt: task?.prompt ?? '',
    repeat_mode: task?.repeatMode ?? 'unlimited',
    max_runs: task?.maxRuns ?? 0,
    auto_approve: task?.autoApprove ?? false,
  }));
  const [err, setErr] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<TaskInput>) => setV((old) => ({ ...old, ...patch }));
  const agentID = v.agent_id || defaultAgent;
  // Checked as it is typed: a schedule the server would refuse says why
  // at once, in place of the preview.
  const problem = cronProblem(v.cron_expr);
  const preview = problem
    ? tx('invalidSchedule', { error: problem })
    : (describeCron(v.cron_expr, locale) ?? tx('customSchedule', { expr: v.cron_expr }));

  const submit = async (e: Event) => {
    e.preventDefault();
    if (problem) {
      setErr(tx('invalidSchedule', { error: problem }));
      document.getElementById('task-cron')?.focus();
      return;
    }
    setBusy(true);
    setErr('');
    try {
      const body = { ...v, agent_id: agentID, max_runs: v.repeat_mode === 'limited' ? v.max_runs : 0 };
      const r = task ? await tasksApi.update(task.id, body) : await tasksApi.create(body);
      await onSaved(r.task);
    } catch (x) {
      setErr(x instanceof ApiError && x.message ? x.message : tx('failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="task-form" onSubmit={submit} data-testid="task-form">
      <h2 class="task-title">{task ? tx('edit') : tx('newTask')}</h2>
      <label class="field-label" for="task-name">
        {tx('name')}
      </label>
      <input id="task-name" value={v.name} maxLength={200} required onInput={(e) => set({ name: e.currentTarget.value })} />
      <label class="field-label" for="task-agent">
        {tx('agent')}
      </label>
      <select id="task-agent" value={agentID} onChange={(e) => set({ agent_id: e.currentTarget.value })}>
        {agents.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name || a.id}
          </option>
        ))}
      </select>
      <label class="field-label" for="task-prompt">
        {tx('prompt')}
      </label>
      <textarea
        id="task-prompt"
        rows={5}
        value={v.prompt}
        maxLength={30000}
        required
        onInput={(e) => set({ prompt: e.currentTarget.value })}
      />
      <label class="field-label" for="task-cron">
        {tx('schedule')}
      </label>
      <div class="chips" role="group" aria-label={tx('presets')}>
        {presets.map((p) => (
          <button
            key={p.expr}
            type="button"
            class={`chip-button${v.cron_expr === p.expr ? ' on' : ''}`}
            aria-pressed={v.cron_expr === p.expr}
            onClick={() => set({ cron_expr: p.expr })}
          >
            {locale === 'zh' ? p.zh : p.en}
          </button>
        ))}
      </div>
      <input
        id="task-cron"
        class="mono"
        value={v.cron_expr}
        maxLength={200}
        required
        spellcheck={false}
        autocapitalize="off"
        aria-describedby="task-cron-preview"
        aria-invalid={problem ? true : undefined}
        onInput={(e) => set({ cron_expr: e.currentTarget.value })}
      />
      <p id="task-cron-preview" class={`cron-preview${problem ? ' invalid' : ''}`} data-testid="cron-preview" aria-live="polite">
        {preview}
      </p>
      <p class="hint">{tx('cronHelp')}</p>
      <label class="field-label" for="task-repeat">
        {tx('repeat')}
      </label>
      <select id="task-repeat" value={v.repeat_mode} onChange={(e) => set({ repeat_mode: e.currentTarget.value })}>
        <option value="unlimited">{tx('repeatUnlimited')}</option>
        <option value="once">{tx('repeatOnce')}</option>
        <option value="limited">{tx('repeatLimited')}</option>
      </select>
      {v.repeat_mode === 'limited' && (
        <>
          <label class="field-label" for="task-max">
            {tx('maxRuns')}
          </label>
          <input
            id="task-max"
            type="number"
            min={1}
            max={1000000}
            value={v.max_runs || 1}
            onInput={(e) => set({ max_runs: Number(e.currentTarget.value) || 1 })}
          />
        </>
      )}
      <label class="task-check">
        <input type="checkbox" checked={v.auto_approve} onChange={(e) => set({ auto_approve: e.currentTarget.checked })} />
        <span>
          {tx('autoApprove')}
          <span class="hint">{tx('autoApproveHint')}</span>
        </span>
      </label>
      {err && (
        <p class="form-error" role="alert" data-testid="task-form-error">
          {err}
        </p>
      )}
      <div class="tasks-actions">
        <button type="button" onClick={onCancel}>
          {tx('cancel')}
        </button>
        <button type="submit" class="primary" disabled={busy}>
          {task ? tx('save') : tx('create')}
        </button>
      </div>
    </form>
  );
}
