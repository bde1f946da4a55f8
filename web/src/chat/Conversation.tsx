// One chat session: paged history (older pages on scroll up), the live answer
// streamed from the server, the follow-up queue, permission requests answered
// in place, and the composer with its agent chips and attachments.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorOf } from '../http';
import {
  chatApi,
  type AgentsInfo,
  type EffortState,
  type ModeState,
  type ModelListState,
  type QueuedMessage,
} from './api';
import { applyEvent, isPermission, parseStored, SSEParser, type Answer, type ToolBlock } from './answer';
import { AnswerView, answerText } from './render';
import { AttachSheet } from './attach';
import type { ChatT } from './texts';

const PAGE = 30;

interface Item {
  key: string;
  id: number;
  role: string;
  text?: string;
  files?: string[];
  answer?: Answer;
  streaming?: boolean;
}

export interface ComposerChoice {
  agentId: string;
  modelId: string;
  modeId: string;
  thinkingEffort: string;
}

function toItem(m: { id: number; role: string; content: string; files?: string[]; streaming?: boolean }): Item {
  if (m.role === 'assistant')
    return { key: `m${m.id}`, id: m.id, role: m.role, answer: parseStored(m.content), streaming: m.streaming };
  return { key: `m${m.id}`, id: m.id, role: m.role, text: m.content, files: m.files };
}

let tempId = 0;

export function Conversation({
  sessionId,
  t,
  agents,
  initialChoice,
  onSession,
  onTurnEnd,
  onFork,
  liveSignal,
  focusMessageId,
}: {
  sessionId: string | undefined;
  t: ChatT;
  agents: AgentsInfo | null;
  initialChoice?: ComposerChoice;
  onSession: (id: string, title: string, agentId: string) => void;
  onTurnEnd: () => void;
  onFork: (messageId: number) => void;
  liveSignal: number;
  // A message to bring into view once loaded (a search hit).
  focusMessageId?: number;
}) {
  const [items, setItems] = useState<Item[]>([]);
  const [sid, setSid] = useState(sessionId ?? '');
  const [total, setTotal] = useState(0);
  const [running, setRunning] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [queue, setQueue] = useState<QueuedMessage[]>([]);
  const [answered, setAnswered] = useState<Set<string>>(new Set());
  const [text, setText] = useState('');
  const [files, setFiles] = useState<string[]>([]);
  const [attachOpen, setAttachOpen] = useState(false);
  const [choice, setChoice] = useState<ComposerChoice>(
    initialChoice ?? { agentId: '', modelId: '', modeId: '', thinkingEffort: '' },
  );
  const [modeState, setModeState] = useState<ModeState | null>(null);
  const [effortState, setEffortState] = useState<EffortState | null>(null);
  const [modelState, setModelState] = useState<ModelListState | null>(null);
  const [, frame] = useState(0);

  const scroller = useRef<HTMLDivElement>(null);
  const topSentinel = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const live = useRef<Item | null>(null);
  const streamAbort = useRef<AbortController | null>(null);
  const rafPending = useRef(false);
  const alive = useRef(true);
  // A send whose answer has not reached openStream yet.
  const starting = useRef(false);

  // Renders at most once per animation frame, however fast events arrive.
  const redraw = useCallback(() => {
    if (rafPending.current) return;
    rafPending.current = true;
    requestAnimationFrame(() => {
      rafPending.current = false;
      if (alive.current) frame((n) => n + 1);
    });
  }, []);

  // A page loaded while an answer streams keeps the streamed item: its
  // stored copy lags behind, and the stream goes on writing into the one
  // held in `live`.
  const mergeNewest = useCallback((msgs: Item[]) => {
    setItems((old) => {
      if (!msgs.length) return old;
      const first = msgs[0]!.id;
      const cur = live.current;
      const fresh = cur && cur.id > 0 ? msgs.map((m) => (m.id === cur.id && m.role === cur.role ? cur : m)) : msgs;
      return [...old.filter((i) => i.id > 0 && i.id < first), ...fresh];
    });
  }, []);

  const loadNewest = useCallback(
    async (id: string | undefined) => {
      const page = await chatApi.history(id, PAGE);
      if (!alive.current) return page;
      setSid(page.sessionId);
      setTotal(page.total);
      onSession(page.sessionId, page.sessionTitle, page.agentId);
      mergeNewest(page.messages.map(toItem));
      setModeState(page.modeState);
      setEffortState(page.thinkingEffortState);
      setModelState(page.modelListState);
      setChoice((c) => ({ ...c, agentId: c.agentId || page.agentId, modelId: c.modelId || page.modelId }));
      return page;
    },
    [onSession],
  );

  const endTurn = useCallback(async () => {
    live.current = null;
    streamAbort.current = null;
    setRunning(false);
    setAnswered(new Set());
    try {
      // The stream can end a moment before the answer's final form is
      // stored: look again while the newest answer is still marked streaming.
      for (let i = 0; i < 8 && alive.current; i++) {
        const page = await loadNewest(sid || sessionId);
        const last = page.messages[page.messages.length - 1];
        if (page.running || !(last?.role === 'assistant' && last.streaming)) break;
        await new Promise((r) => setTimeout(r, 400));
      }
      setQueue([]);
    } catch {
      // the next load shows it
    }
    onTurnEnd();
  }, [sid, sessionId, loadNewest, onTurnEnd]);

  const liveItem = (messageId = 0): Item => {
    if (live.current) return live.current;
    const item: Item = { key: `live${++tempId}`, id: messageId, role: 'assistant', answer: { blocks: [], version: 0 } };
    live.current = item;
    setItems((old) => [...old, item]);
    return item;
  };

  const openStream = useCallback(
    async (id: string) => {
      if (streamAbort.current) return;
      const ctl = new AbortController();
      streamAbort.current = ctl;
      setRunning(true);
      let ended = false;
      let busy = false;
      const parser = new SSEParser((name, raw) => {
        let data: Record<string, unknown> | null = null;
        try {
          data = JSON.parse(raw);
        } catch {
          data = null;
        }
        const d = data ?? {};
        switch (name) {
          case 'mode_update':
            setModeState(d as unknown as ModeState);
            return;
          case 'thinking_effort_update':
            setEffortState(d as unknown as EffortState);
            return;
          case 'model_list_update':
            setModelState(d as unknown as ModelListState);
            return;
          case 'stream_start': {
            const mid = Number(d.message_id ?? 0);
            setItems((old) => {
              const found = old.find((i) => i.id === mid && i.role === 'assistant');
              // Before the turn has stored its placeholder the server names
              // the previous, finished answer: that one is not continued.
              if (found && !found.streaming) return old;
              if (found) {
                live.current = found;
                return old;
              }
              const item: Item = { key: `m${mid}`, id: mid, role: 'assistant', answer: { blocks: [], version: 0 } };
              live.current = item;
              return [...old, item];
            });
            return;
          }
          case 'queue_update':
            setQueue((d.queue as QueuedMessage[] | null) ?? []);
            return;
          case 'queue_drain': {
            setQueue((d.queue as QueuedMessage[] | null) ?? []);
            if (live.current?.answer) live.current.answer.version++;
            live.current = null;
            const user: Item = { key: `q${++tempId}`, id: 0, role: 'user', text: String(d.text ?? ''), files: (d.filePaths as string[]) ?? undefined };
            setItems((old) => [...old, user]);
            liveItem();
            stick.current = true;
            return;
          }
          case 'done':
          case 'cancelled':
          case 'error': {
            if (name === 'error' && d.reason === 'sse_busy') {
              setNotice(t('streamBusy'));
              busy = true;
              ended = true;
              return;
            }
            if (name === 'error' && !live.current && String(d.error ?? '') && d.reason !== 'empty') {
              // "not running": the turn ended before the stream opened
              ended = true;
              return;
            }
            if (name !== 'done') applyEvent(liveItem().answer!, name, d);
            ended = true;
            redraw();
            return;
          }
          default: {
            const item = liveItem();
            if (applyEvent(item.answer!, name, d)) redraw();
          }
        }
      });
      try {
        const res = await fetch(`/api/ai/chat/stream?session_id=${encodeURIComponent(id)}`, {
          credentials: 'same-origin',
          signal: ctl.signal,
        });
        if (!res.ok || !res.body) throw errorOf(res.status, null);
        const reader = res.body.getReader();
        const dec = new TextDecoder();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(dec.decode(value, { stream: true }));
          if (ended) {
            ctl.abort();
            break;
          }
        }
      } catch (e) {
        if (ctl.signal.aborted && !ended) return;
        if (!ended) setError(t('failed', { msg: (e as Error).message }));
      }
      if (!alive.current || streamAbort.current !== ctl) return;
      if (busy || !ended) {
        // Busy elsewhere or the stream broke: look again shortly.
        streamAbort.current = null;
        setTimeout(async () => {
          if (!alive.current) return;
          try {
            const page = await loadNewest(id);
            if (page.running) void openStream(id);
            else void endTurn();
          } catch {
            // offline: the hub's reconnect brings us back
          }
        }, 3000);
        return;
      }
      setNotice('');
      await endTurn();
    },
    [t, redraw, endTurn, loadNewest],
  );

  // First page; a running turn is joined at once.
  useEffect(() => {
    alive.current = true;
    live.current = null;
    setItems([]);
    setError('');
    loadNewest(sessionId)
      .then((page) => {
        stick.current = true;
        if (page.running) {
          void openStream(page.sessionId);
          chatApi
            .queue(page.sessionId)
            .then((r) => setQueue(r.queue ?? []))
            .catch(() => {});
        }
      })
      .catch((e: Error) => setError(e.message));
    return () => {
      alive.current = false;
      streamAbort.current?.abort();
      streamAbort.current = null;
    };
  }, [sessionId]);

  // A hub event about this session (a turn started or ended elsewhere).
  useEffect(() => {
    if (!liveSignal || !sid) return;
    if (streamAbort.current || starting.current) return;
    loadNewest(sid)
      .then((page) => {
        if (page.running && !starting.current) void openStream(sid);
      })
      .catch(() => {});
  }, [liveSignal]);

  // Older pages when the top comes into view.
  const oldestId = items.find((i) => i.id > 0)?.id ?? 0;
  const hasOlder = items.filter((i) => i.id > 0).length < total && oldestId > 0;
  useEffect(() => {
    const el = topSentinel.current;
    if (!el || !hasOlder) return;
    const io = new IntersectionObserver(
      (entries) => {
        if (!entries[0]?.isIntersecting || loadingOlder) return;
        setLoadingOlder(true);
        const box = scroller.current!;
        chatApi
          .history(sid, PAGE, oldestId)
          .then((page) => {
            anchor.current = { height: box.scrollHeight, top: box.scrollTop };
            setItems((old) => [...page.messages.map(toItem).filter((m) => m.id < oldestId), ...old]);
          })
          .catch(() => {})
          .finally(() => setLoadingOlder(false));
      },
      { root: scroller.current, rootMargin: '400px 0px 0px 0px' },
    );
    io.observe(el);
    return () => io.disconnect();
  }, [oldestId, hasOlder, sid, loadingOlder]);

  // A search hit: older pages are loaded until the message is there, then
  // it is scrolled to the middle and marked for a moment.
  const focus = useRef(focusMessageId);
  useEffect(() => {
    const want = focus.current;
    const box = scroller.current;
    if (!want || !box || !items.length) return;
    const el = box.querySelector<HTMLElement>(`[data-message-id="${want}"]`);
    if (el) {
      focus.current = undefined;
      stick.current = false;
      el.scrollIntoView({ block: 'center' });
      el.classList.add('msg-focus');
      setTimeout(() => el.classList.remove('msg-focus'), 2500);
      return;
    }
    if (!hasOlder || oldestId <= want) {
      focus.current = undefined;
      return;
    }
    chatApi
      .history(sid, PAGE, oldestId)
      .then((page) => setItems((old) => [...page.messages.map(toItem).filter((m) => m.id < oldestId), ...old]))
      .catch(() => {
        focus.current = undefined;
      });
  }, [items, hasOlder, oldestId, sid]);

  // Keeps the reading position when older messages are put above, and the
  // bottom in view while the answer grows (unless the user scrolled away).
  useLayoutEffect(() => {
    const box = scroller.current;
    if (!box) return;
    if (anchor.current) {
      box.scrollTop = anchor.current.top + (box.scrollHeight - anchor.current.height);
      anchor.current = null;
    } else if (stick.current) {
      box.scrollTop = box.scrollHeight;
    }
  });

  // Answers rendered later (Markdown comes in slices) still keep the bottom
  // in view while the user has not scrolled away.
  const inner = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = scroller.current;
    const el = inner.current;
    if (!box || !el) return;
    const ro = new ResizeObserver(() => {
      if (stick.current && !anchor.current) box.scrollTop = box.scrollHeight;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const onScroll = () => {
    const box = scroller.current!;
    stick.current = box.scrollHeight - box.scrollTop - box.clientHeight < 80;
  };

  // The permission request waiting for an answer, newest first.
  const permission = useMemo(() => {
    if (!running) return undefined;
    for (let i = items.length - 1; i >= 0 && i >= items.length - 4; i--) {
      const blocks = items[i]!.answer?.blocks ?? [];
      for (let j = blocks.length - 1; j >= 0; j--) {
        const b = blocks[j]!;
        if (isPermission(b) && !b.done && !answered.has(b.id) && !(b.input as { autoApproved?: boolean } | null)?.autoApproved)
          return b;
      }
    }
    return undefined;
  }, [items, running, answered, live.current?.answer?.version]);

  async function respond(tool: ToolBlock, optionId: string, cancelled = false) {
    setAnswered((s) => new Set(s).add(tool.id));
    try {
      const input = (tool.input ?? {}) as { permissionId?: string };
      await chatApi.respond(sid, input.permissionId || tool.id, optionId, cancelled);
    } catch (e) {
      setError((e as Error).message);
    }
  }

  async function send() {
    const message = text.trim();
    if (!message && !files.length) return;
    setError('');
    const filePaths = files;
    try {
      if (running) {
        const r = await chatApi.enqueue(sid, message, filePaths);
        setText('');
        setFiles([]);
        if (r.needs_start) return void start(r.message ?? message, r.filePaths ?? []);
        setQueue(r.queue ?? []);
        return;
      }
      setText('');
      setFiles([]);
      await start(message, filePaths);
    } catch (e) {
      setError((e as Error).message);
      if (!running) setText(message);
    }
  }

  async function start(message: string, filePaths: string[]) {
    // The hub announces the new turn, often before the send is answered:
    // the stream opened here is the one that follows it.
    starting.current = true;
    let r: Awaited<ReturnType<typeof chatApi.send>>;
    try {
      r = await chatApi.send(sid, {
        message,
        filePaths: filePaths.length ? filePaths : undefined,
        agentId: choice.agentId || undefined,
        modelId: choice.modelId || undefined,
        modeId: choice.modeId || undefined,
        thinkingEffort: choice.thinkingEffort || undefined,
      });
    } finally {
      starting.current = false;
    }
    if ('queued' in r) {
      setQueue(r.queue ?? []);
      return;
    }
    stick.current = true;
    setItems((old) => [...old, { key: `u${++tempId}`, id: 0, role: 'user', text: message, files: filePaths }]);
    live.current = null;
    void openStream(r.sessionId || sid);
  }

  async function removeQueued(i: number) {
    try {
      const r = await chatApi.dequeue(sid, i);
      setQueue(r.queue ?? []);
    } catch (e) {
      setError((e as Error).message);
    }
  }

  const agent = agents?.agents.find((a) => a.id === choice.agentId);
  const models = modelState?.models?.length ? modelState.models : (agent?.models ?? []);
  const modes = modeState?.availableModes ?? agents?.acpStates?.[choice.agentId]?.modeState?.availableModes ?? [];
  const efforts =
    effortState?.availableLevels ??
    agents?.acpStates?.[choice.agentId]?.thinkingEffortState?.availableLevels ??
    (agent?.thinkingEffortLevels ?? []).map((l) => ({ id: l, name: l }));

  function pick(key: 'modelId' | 'modeId' | 'thinkingEffort', value: string) {
    setChoice((c) => ({ ...c, [key]: value }));
    if (sid && value) chatApi.updateSession(sid, { [key]: value }).catch(() => {});
  }

  const options = (permission?.input as { options?: { optionId: string; name: string; kind?: string }[] } | null)?.options ?? [];
  const permTool = String((permission?.input as { toolName?: string } | null)?.toolName ?? '');

  return (
    <div class="conversation">
      <div class="messages" ref={scroller} onScroll={onScroll} data-testid="messages">
        <div ref={topSentinel} class="top-sentinel" />
        <div ref={inner}>
        {loadingOlder && <div class="muted center small">{t('loadingOlder')}</div>}
        {items.length === 0 && !error && <p class="muted center empty-chat">{t('emptyChat')}</p>}
        {items.map((it) =>
          it.role === 'assistant' ? (
            <article key={it.key} class="msg msg-assistant" data-message-id={it.id || undefined}>
              <AnswerView answer={it.answer!} version={it.answer!.version} messageId={it.id} live={it === live.current} t={t} />
              {it !== live.current && answerText(it.answer!) && <AnswerActions text={answerText(it.answer!)} t={t} />}
            </article>
          ) : (
            <article key={it.key} class="msg msg-user" data-message-id={it.id || undefined}>
              <div class="bubble">
                {it.text}
                {it.files?.length ? (
                  <div class="bubble-files">
                    {it.files.map((f) => (
                      <span key={f} class="file-chip">
                        📎 {f}
                      </span>
                    ))}
                  </div>
                ) : null}
              </div>
              {it.id > 0 && (
                <button type="button" class="link-button small muted" onClick={() => onFork(it.id)}>
                  {t('forkHere')}
                </button>
              )}
            </article>
          ),
        )}
        </div>
      </div>

      <div class="composer-area">
        {notice && (
          <div class="notice notice-warning" role="status">
            {notice}
          </div>
        )}
        {error && (
          <div class="notice notice-error" role="alert">
            {error}
          </div>
        )}
        {permission && (
          <section class="permission-card" aria-label={t('permissionTitle')} data-testid="permission-card">
            <div class="permission-head">
              <strong>{t('permissionTitle')}</strong>
              <span class="muted">{t('permissionTool', { tool: permTool })}</span>
            </div>
            <pre class="permission-input">
              {showInput((permission.input as { toolInput?: unknown } | null)?.toolInput)}
            </pre>
            <div class="permission-options">
              {options.map((o) => (
                <button
                  key={o.optionId}
                  type="button"
                  class={o.kind?.startsWith('reject') ? 'chip big' : 'primary big'}
                  onClick={() => respond(permission, o.optionId)}
                >
                  {o.name || o.optionId}
                </button>
              ))}
              <button type="button" class="chip big" onClick={() => respond(permission, '', true)}>
                {t('dismiss')}
              </button>
            </div>
          </section>
        )}
        {queue.length > 0 && (
          <section class="queue" aria-label={t('queued')} data-testid="queue">
            <div class="queue-title muted small">{t('queued')}</div>
            {queue.map((q, i) => (
              <div key={`${i}-${q.createdAt}-${q.text}`} class="queue-item">
                <span class="grow ellipsis">{q.text}</span>
                <button type="button" class="icon-button" aria-label={t('removeQueued')} onClick={() => removeQueued(i)}>
                  ✕
                </button>
              </div>
            ))}
          </section>
        )}
        <div class="chips-row">
          {agent && <span class="chip static">{agent.name}</span>}
          {models.length > 0 && (
            <label class="chip select-chip">
              <span class="sr-only">{t('model')}</span>
              <select aria-label={t('model')} value={choice.modelId} onChange={(e) => pick('modelId', (e.target as HTMLSelectElement).value)}>
                <option value="">{t('model')}: {t('defaultOption')}</option>
                {models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
          {modes.length > 0 && (
            <label class="chip select-chip">
              <select aria-label={t('mode')} value={choice.modeId || modeState?.currentModeId || ''} onChange={(e) => pick('modeId', (e.target as HTMLSelectElement).value)}>
                <option value="">{t('mode')}: {t('defaultOption')}</option>
                {modes.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
          {efforts.length > 0 && (
            <label class="chip select-chip">
              <select aria-label={t('effort')} value={choice.thinkingEffort} onChange={(e) => pick('thinkingEffort', (e.target as HTMLSelectElement).value)}>
                <option value="">{t('effort')}: {t('defaultOption')}</option>
                {efforts.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name || m.id}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        {files.length > 0 && (
          <div class="chips-row" aria-label={t('attached')}>
            {files.map((f) => (
              <button key={f} type="button" class="chip file-chip" aria-label={t('removeAttachment', { name: f })} onClick={() => setFiles(files.filter((x) => x !== f))}>
                📎 {f} ✕
              </button>
            ))}
          </div>
        )}
        <form
          class="composer"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <button type="button" class="icon-button" aria-label={t('attach')} onClick={() => setAttachOpen(true)}>
            <svg width="22" height="22" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">
              <path d="M20 11.5 12.2 19.3a5 5 0 0 1-7.1-7.1l8.1-8.1a3.4 3.4 0 0 1 4.8 4.8l-8.1 8.1a1.7 1.7 0 0 1-2.4-2.4l7.4-7.4" />
            </svg>
          </button>
          <textarea
            aria-label={t('message')}
            placeholder={t('placeholder')}
            rows={1}
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && window.matchMedia('(min-width: 1024px)').matches) {
                e.preventDefault();
                void send();
              }
            }}
          />
          {running && (text.trim() || files.length) ? (
            <button type="submit" class="primary send-button" data-testid="queue-button">
              {t('queueIt')}
            </button>
          ) : null}
          {running ? (
            <button type="button" class="stop-button" aria-label={t('stop')} data-testid="stop-button" onClick={() => chatApi.cancel(sid).catch((e) => setError(e.message))}>
              <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
                <rect x="6" y="6" width="12" height="12" rx="2" fill="currentColor" />
              </svg>
            </button>
          ) : (
            <button type="submit" class="primary send-button" aria-label={t('send')} data-testid="send-button" disabled={!text.trim() && !files.length}>
              <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
                <path d="M5 12h13 M13 6l6 6-6 6" />
              </svg>
            </button>
          )}
        </form>
      </div>
      {attachOpen && (
        <AttachSheet
          t={t}
          chosen={files}
          onClose={() => setAttachOpen(false)}
          onChoose={(paths) => {
            setFiles([...new Set([...files, ...paths])]);
            setAttachOpen(false);
          }}
        />
      )}
    </div>
  );
}

// A tool's input as the agent sent it: JSON text is shown parsed.
function showInput(v: unknown): string {
  if (typeof v === 'string') {
    try {
      return JSON.stringify(JSON.parse(v), null, 1);
    } catch {
      return v;
    }
  }
  return JSON.stringify(v ?? {}, null, 1);
}

function AnswerActions({ text, t }: { text: string; t: ChatT }) {
  const [copied, setCopied] = useState(false);
  return (
    <div class="answer-actions">
      <button
        type="button"
        class="link-button small muted"
        onClick={() => {
          void navigator.clipboard?.writeText(text).then(() => {
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          });
        }}
      >
        {copied ? t('copied') : t('copy')}
      </button>
      {'speechSynthesis' in window && (
        <button
          type="button"
          class="link-button small muted"
          onClick={() => {
            speechSynthesis.cancel();
            speechSynthesis.speak(new SpeechSynthesisUtterance(text.slice(0, 4000)));
          }}
        >
          {t('read')}
        </button>
      )}
    </div>
  );
}
