// One chat session: paged history (older pages on scroll up), the live answer
// streamed from the server, the follow-up queue, permission requests answered
// in place, and the composer with its agent chips and attachments.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { isNetworkError, onReachable, reportReachable, reportUnreachable, suspect, whenReachable } from '../connection';
import { errorOf, Unreachable } from '../http';
import { chatApi, type AgentsInfo, type QueuedMessage } from './api';
import { applyAgentEvent, chipValue, commandMatches, emptyAgentState, fromPage, type AgentState, type CommandInfo } from './agentState';
import { AgentReport, CommandMenu, UsageMeter } from './reports';
import { applyEvent, isPermission, parseStored, SSEParser, type Answer, type ToolBlock } from './answer';
import { AnswerView, answerText, markdownReady } from './render';
import { AttachSheet } from './attach';
import type { ChatT } from './texts';
import { ReadAloud } from '../speech/ReadAloud';
import { readDraft, saveDraft } from './drafts';

const PAGE = 30;
// A stream refused as busy is asked for again this many times, sooner
// first, before the chat says another device has it: a reloaded tab's old
// connection holds it until the server has seen that socket close.
const BUSY_RETRIES = 5;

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
  locale,
  onChoice,
  focusMessageId,
}: {
  sessionId: string | undefined;
  t: ChatT;
  agents: AgentsInfo | null;
  initialChoice?: ComposerChoice;
  onSession: (id: string, title: string, agentId: string) => void;
  onTurnEnd: () => void;
  onFork: (messageId: number, choice: ComposerChoice) => void;
  liveSignal: number;
  locale: string;
  onChoice?: (choice: ComposerChoice) => void;
  // A message to bring into view once loaded (a search hit).
  focusMessageId?: number;
}) {
  const [items, setItems] = useState<Item[]>([]);
  const [sid, setSid] = useState(sessionId ?? '');
  const [total, setTotal] = useState(0);
  // The first page is in: until then the chat shows nothing rather than
  // the empty-chat hint that the history would push away.
  const [loaded, setLoaded] = useState(false);
  const [running, setRunning] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  // Said once queued follow-ups a stop cleared are back in the composer.
  const [restored, setRestored] = useState(false);
  const [queue, setQueue] = useState<QueuedMessage[]>([]);
  const [answered, setAnswered] = useState<Set<string>>(new Set());
  const [text, setText] = useState(() => readDraft(sessionId)?.text ?? '');
  const [files, setFiles] = useState<string[]>(() => readDraft(sessionId)?.files ?? []);
  const [attachOpen, setAttachOpen] = useState(false);
  const [unsent, setUnsent] = useState(false);
  const [away, setAway] = useState(false);
  const [commandPick, setCommandPick] = useState(0);
  const [choice, setChoice] = useState<ComposerChoice>(
    initialChoice ?? { agentId: '', modelId: '', modeId: '', thinkingEffort: '' },
  );
  const [reported, setReported] = useState<AgentState>(emptyAgentState);
  const modeState = reported.mode;
  const effortState = reported.effort;
  const modelState = reported.models;
  const [, frame] = useState(0);

  // The composer is kept as the session's draft. A chat opened without a
  // session learns its id from the first page: its draft is put back then,
  // and the save that runs with the same change is skipped.
  const draftFor = useRef(sessionId ?? '');
  const skipSave = useRef(false);
  useEffect(() => {
    if (!sid || draftFor.current === sid) return;
    draftFor.current = sid;
    const d = readDraft(sid);
    if (!d) return;
    skipSave.current = true;
    setText((old) => old || d.text);
    setFiles((old) => (old.length ? old : d.files));
  }, [sid]);
  useEffect(() => {
    if (skipSave.current) {
      skipSave.current = false;
      return;
    }
    if (sid && draftFor.current === sid) saveDraft(sid, text, files);
  }, [text, files, sid]);

  const scroller = useRef<HTMLDivElement>(null);
  const topSentinel = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const live = useRef<Item | null>(null);
  // The last numbered stream event the live answer holds; a stream opened
  // again asks for what follows it. -1: not known (a new turn's stream starts
  // at its beginning).
  const seq = useRef(-1);
  const streamAbort = useRef<AbortController | null>(null);
  const rafPending = useRef(false);
  const alive = useRef(true);
  // A send whose answer has not reached openStream yet.
  const starting = useRef(false);
  const busyTries = useRef(0);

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
      // Answers wait (briefly) for the renderer, so they do not show as
      // plain text first and jump when the Markdown replaces it; a chat
      // without answers does not load it.
      if (page.messages.some((m) => m.role === 'assistant')) await markdownReady(3000);
      if (!alive.current) return page;
      // Without a stream reading, the answer being written is taken as the
      // server holds it now (a streamed copy may have missed events while
      // the connection was away); the stream then goes on after it.
      if (!streamAbort.current && !starting.current) {
        live.current = null;
        seq.current = page.streamSeq ?? -1;
      }
      setSid(page.sessionId);
      setTotal(page.total);
      onSession(page.sessionId, page.sessionTitle, page.agentId);
      mergeNewest(page.messages.map(toItem));
      setLoaded(true);
      setReported((old) => fromPage(old, page));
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
          case 'thinking_effort_update':
          case 'model_list_update':
          case 'config_update':
          case 'plan_update':
          case 'usage_update':
          case 'commands_update':
            setReported((old) => applyAgentEvent(old, name, d));
            return;
          case 'stream_start': {
            const mid = Number(d.message_id ?? 0);
            busyTries.current = 0;
            setNotice('');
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
            const n = Number(d.seq ?? 0);
            if (n > 0) {
              if (n <= seq.current) return;
              seq.current = n;
            }
            const item = liveItem();
            if (applyEvent(item.answer!, name, d)) redraw();
          }
        }
      });
      let lost = false;
      try {
        const after = seq.current >= 0 ? `&after_seq=${seq.current}` : '';
        const res = await fetch(`/api/ai/chat/stream?session_id=${encodeURIComponent(id)}${after}`, {
          credentials: 'same-origin',
          signal: ctl.signal,
        });
        reportReachable();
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
        if (!ended) {
          // No answer, or the connection broke: the server or the network
          // is away; the banner says so, and the stream is opened again
          // once it answers.
          if (isNetworkError(e)) {
            lost = true;
            reportUnreachable();
          } else setError(t('failed', { msg: (e as Error).message }));
        }
      }
      if (!alive.current || streamAbort.current !== ctl) return;
      if (busy && busyTries.current < BUSY_RETRIES) {
        streamAbort.current = null;
        setTimeout(() => alive.current && !streamAbort.current && void openStream(id), 100 * ++busyTries.current);
        return;
      }
      if (busy || !ended) {
        if (busy) setNotice(t('streamBusy'));
        else {
          // Ended without its closing event: a restarting server, a proxy
          // that gave up. Lost answers are in the stored history.
          setNotice(t('streamRetry'));
          if (!lost) suspect();
        }
        streamAbort.current = null;
        setTimeout(async () => {
          if (!alive.current) return;
          await whenReachable();
          if (!alive.current || streamAbort.current) return;
          try {
            const page = await loadNewest(id);
            if (page.running) void openStream(id);
            else {
              setNotice('');
              void endTurn();
            }
          } catch {
            // the next reconnect brings us back
          }
        }, busy ? 3000 : 500);
        return;
      }
      busyTries.current = 0;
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

  // The server answers again after an outage: the newest page, and the live
  // answer when a turn still runs (or ran meanwhile).
  useEffect(
    () =>
      onReachable((up) => {
        if (!up || !alive.current || streamAbort.current || starting.current) return;
        loadNewest(sid || sessionId)
          .then((page) => {
            if (page.running && alive.current && !streamAbort.current && !starting.current) void openStream(page.sessionId);
          })
          .catch(() => {});
      }),
    [sid, sessionId, loadNewest, openStream],
  );

  // Older pages when the top comes into view.
  const oldestId = items.find((i) => i.id > 0)?.id ?? 0;
  const hasOlder = items.filter((i) => i.id > 0).length < total && oldestId > 0;
  useEffect(() => {
    const el = topSentinel.current;
    if (!el || !hasOlder) return;
    const io = new IntersectionObserver(
      (entries) => {
        // The chat may have been switched away (the list unmounted) before
        // the observer's report arrives.
        const box = scroller.current;
        if (!box || !entries[0]?.isIntersecting || loadingOlder) return;
        setLoadingOlder(true);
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
    // A scroll event can still arrive after a chat switch took the list away.
    const box = scroller.current;
    if (!box) return;
    const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 80;
    stick.current = atEnd;
    // Offered once the user is a screen or more above the end.
    const far = box.scrollHeight - box.scrollTop - box.clientHeight > box.clientHeight;
    if (far !== away) setAway(far);
  };

  const jumpToLatest = () => {
    const box = scroller.current;
    if (!box) return;
    stick.current = true;
    setAway(false);
    box.scrollTop = box.scrollHeight;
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
    setUnsent(false);
    setRestored(false);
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
      // Without an answer the banner says what happens; the draft stays.
      if (e instanceof Unreachable) setUnsent(true);
      else setError((e as Error).message);
      if (!running || e instanceof Unreachable) {
        setText(message);
        setFiles(filePaths);
      }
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
    seq.current = -1;
    void openStream(r.sessionId || sid);
  }

  // Stop ends the turn and the server drops the queued follow-ups with it:
  // they come back into the composer, before what is typed there now.
  async function stop() {
    const held = queue;
    try {
      await chatApi.cancel(sid);
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    if (!held.length) return;
    setQueue([]);
    const texts = held.map((q) => q.text).filter(Boolean);
    setText((old) => [...texts, old].filter(Boolean).join('\n\n'));
    setFiles((old) => [...new Set([...held.flatMap((q) => q.filePaths ?? []), ...old])]);
    setRestored(true);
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
  const acp = agents?.acpStates?.[choice.agentId];
  // Each chip's list: the one the agent reported when there is one (with
  // the value it says is current), else the agent's configured list.
  const models: ChipList = modelState?.models?.length
    ? { items: modelState.models, fromAgent: true, current: modelState.currentModelId }
    : { items: agent?.models ?? [], fromAgent: false };
  const modeSource = modeState ?? acp?.modeState;
  const modes: ChipList = { items: modeSource?.availableModes ?? [], fromAgent: true, current: modeSource?.currentModeId };
  const effortSource = effortState ?? acp?.thinkingEffortState;
  const efforts: ChipList = effortSource
    ? { items: effortSource.availableLevels ?? [], fromAgent: true, current: effortSource.currentId }
    : { items: (agent?.thinkingEffortLevels ?? []).map((l) => ({ id: l, name: l })), fromAgent: false };
  const shown = (chosen: string, list: ChipList) => chipValue(chosen, list.current, list.items.map((m) => m.id));
  const effective: ComposerChoice = {
    agentId: choice.agentId,
    modelId: shown(choice.modelId, models),
    modeId: shown(choice.modeId, modes),
    thinkingEffort: shown(choice.thinkingEffort, efforts),
  };
  const effectiveKey = JSON.stringify(effective);
  useEffect(() => onChoice?.(effective), [effectiveKey]);

  function pick(key: 'modelId' | 'modeId' | 'thinkingEffort', value: string) {
    setChoice((c) => ({ ...c, [key]: value }));
    if (sid && value) chatApi.updateSession(sid, { [key]: value }).catch(() => {});
  }

  // The plan belongs to the answer being written, else to the newest one.
  const planHost = reported.plan?.entries.length
    ? (live.current ?? [...items].reverse().find((i) => i.role === 'assistant'))?.key
    : undefined;
  const commandsShown = commandMatches(reported.commands, text);
  const pickCommand = (c: CommandInfo) => {
    setText(`/${c.name} `);
    setCommandPick(0);
  };

  const options = (permission?.input as { options?: { optionId: string; name: string; kind?: string }[] } | null)?.options ?? [];
  const permTool = String((permission?.input as { toolName?: string } | null)?.toolName ?? '');

  return (
    <div class="conversation">
      <div class="messages" ref={scroller} onScroll={onScroll} data-testid="messages" aria-busy={!loaded}>
        <div ref={topSentinel} class="top-sentinel" />
        <div ref={inner}>
        {loadingOlder && <div class="muted center small">{t('loadingOlder')}</div>}
        {items.length === 0 && loaded && !error && <p class="muted center empty-chat">{t('emptyChat')}</p>}
        {items.map((it) =>
          it.role === 'assistant' ? (
            <article key={it.key} class="msg msg-assistant" data-message-id={it.id || undefined}>
              {it.key === planHost && reported.plan && <AgentReport plan={reported.plan} t={t} />}
              <AnswerView answer={it.answer!} version={it.answer!.version} messageId={it.id} live={it === live.current} t={t} />
              {it !== live.current && answerText(it.answer!) && <AnswerActions text={answerText(it.answer!)} messageId={it.id} t={t} />}
            </article>
          ) : (
            <article key={it.key} class="msg msg-user" data-message-id={it.id || undefined}>
              <div class="bubble">
                {it.text}
                {it.files?.length ? (
                  <div class="bubble-files">
                    {it.files.map((f) => (
                      <span key={f} class="file-chip">
                        <Icon name="attach" size={16} /> {f}
                      </span>
                    ))}
                  </div>
                ) : null}
              </div>
              {it.id > 0 && (
                <button type="button" class="link-button small muted" onClick={() => onFork(it.id, effective)}>
                  {t('forkHere')}
                </button>
              )}
            </article>
          ),
        )}
        </div>
      </div>
      <div class="composer-area">
        {away && (
          <button
            type="button"
            class="jump-latest"
            onMouseDown={(e) => e.preventDefault()}
            onClick={jumpToLatest}
            data-testid="jump-latest"
          >
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
              <path d="M12 5v14 M6 13l6 6 6-6" />
            </svg>
            {t('jumpLatest')}
          </button>
        )}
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
        {restored && (
          <div class="notice notice-warning" role="status" data-testid="queue-restored">
            {t('queueRestored')}
          </div>
        )}
        {unsent && (
          <div class="notice notice-warning" role="status" data-testid="unsent">
            {t('notSent')}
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
                  <Icon name="close" size={20} />
                </button>
              </div>
            ))}
          </section>
        )}
        <div class="chips-row agent-chips">
          {agent && <span class="chip static">{agent.name}</span>}
          <ChipSelect label={t('model')} list={models} value={effective.modelId} t={t} onPick={(v) => pick('modelId', v)} />
          <ChipSelect label={t('mode')} list={modes} value={effective.modeId} t={t} onPick={(v) => pick('modeId', v)} />
          <ChipSelect label={t('effort')} list={efforts} value={effective.thinkingEffort} t={t} onPick={(v) => pick('thinkingEffort', v)} />
          {reported.usage && <UsageMeter usage={reported.usage} locale={locale} t={t} />}
        </div>
        {files.length > 0 && (
          <div class="chips-row" aria-label={t('attached')}>
            {files.map((f) => (
              <button key={f} type="button" class="chip file-chip" aria-label={t('removeAttachment', { name: f })} onClick={() => setFiles(files.filter((x) => x !== f))}>
                <Icon name="attach" size={16} /> {f} <Icon name="close" size={16} />
              </button>
            ))}
          </div>
        )}
        {commandsShown.length > 0 && (
          <CommandMenu items={commandsShown} active={Math.min(commandPick, commandsShown.length - 1)} t={t} onPick={pickCommand} />
        )}
        <form
          class="composer"
          // Its buttons leave the focus in the message, so the phone's
          // keyboard stays open between two messages.
          onMouseDown={(e) => {
            if ((e.target as HTMLElement).closest('button')) e.preventDefault();
          }}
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
            aria-autocomplete="list"
            aria-controls={commandsShown.length ? 'command-menu' : undefined}
            aria-activedescendant={commandsShown.length ? `command-${Math.min(commandPick, commandsShown.length - 1)}` : undefined}
            onInput={(e) => {
              setText((e.target as HTMLTextAreaElement).value);
              setCommandPick(0);
            }}
            onKeyDown={(e) => {
              if (commandsShown.length && !e.isComposing) {
                const n = commandsShown.length;
                if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                  e.preventDefault();
                  setCommandPick((i) => (i + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
                  return;
                }
                if (e.key === 'Tab' || (e.key === 'Enter' && !e.shiftKey)) {
                  e.preventDefault();
                  pickCommand(commandsShown[Math.min(commandPick, n - 1)]!);
                  return;
                }
              }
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
            <button type="button" class="stop-button" aria-label={t('stop')} data-testid="stop-button" onClick={() => void stop()}>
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

interface ChipList {
  items: { id: string; name: string }[];
  fromAgent: boolean;
  current?: string;
}

// A composer chip choosing one value of a list. A list the agent reported
// is marked as such; when the agent names its current value, that value is
// shown instead of "Default".
function ChipSelect({
  label,
  list,
  value,
  t,
  onPick,
}: {
  label: string;
  list: ChipList;
  value: string;
  t: ChatT;
  onPick: (v: string) => void;
}) {
  if (!list.items.length) return null;
  const name = list.fromAgent ? `${label} (${t('fromAgent')})` : label;
  const hasCurrent = !!list.current && list.items.some((m) => m.id === list.current);
  return (
    <label class={`chip select-chip${list.fromAgent ? ' from-agent' : ''}`} title={name}>
      <select aria-label={name} value={value} onChange={(e) => onPick((e.target as HTMLSelectElement).value)}>
        {!hasCurrent && (
          <option value="">
            {label}: {t('defaultOption')}
          </option>
        )}
        {list.items.map((m) => (
          <option key={m.id} value={m.id}>
            {m.id === list.current ? t('current', { name: m.name || m.id }) : m.name || m.id}
          </option>
        ))}
      </select>
    </label>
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

function AnswerActions({ text, messageId, t }: { text: string; messageId: number; t: ChatT }) {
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
      <ReadAloud text={text} messageId={messageId} />
    </div>
  );
}
