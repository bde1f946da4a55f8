// Rendering of stored and live answers: Markdown pieces converted in small
// time slices (so neither a long stream nor a long history blocks the page),
// folded thinking, tool cards with their detail on demand, warnings, errors.
import { memo } from 'preact/compat';
import { useEffect, useState } from 'preact/hooks';
import { importWithRetry } from '../connection';
import { chatApi, ApiError, type ToolCallRecord } from './api';
import { isPermission, splitSettled, toolState, toolTitle, type Answer, type Block, type ToolBlock } from './answer';
import type { ChatT } from './texts';

type Renderer = (text: string) => string;
let renderer: Renderer | undefined;
let loading: Promise<void> | undefined;
const cache = new Map<string, string>();
const waiting = new Map<string, Set<() => void>>();
const order: string[] = [];
let scheduled = false;

let copyLabel = 'Copy';
export function setMarkdownCopyLabel(label: string) {
  copyLabel = label;
}

// A chunk that failed to load (a network gone for a moment) is tried again:
// meanwhile answers show as plain text.
function loadRenderer() {
  loading ??= importWithRetry(() => import('./markdown')).then((m) => {
    m.setCopyLabel(copyLabel);
    renderer = m.renderMarkdown;
    schedule();
  });
  return loading;
}

// Converts queued pieces for at most ~8 ms, then yields to the browser.
function schedule() {
  if (scheduled || !renderer) return;
  scheduled = true;
  setTimeout(() => {
    scheduled = false;
    const until = performance.now() + 8;
    while (order.length && performance.now() < until) {
      const text = order.pop()!; // newest first: the pieces nearest the bottom
      if (!cache.has(text)) {
        cache.set(text, renderer!(text));
        if (cache.size > 4000) cache.delete(cache.keys().next().value!);
      }
      waiting.get(text)?.forEach((f) => f());
      waiting.delete(text);
    }
    if (order.length) schedule();
  }, 0);
}

// Resolves once the renderer is there, or after `limitMs` (a chunk that
// is slow to come must not hold the history back for long): a page shown
// before it would be shown as plain text first and jump when the Markdown
// replaces it.
export function markdownReady(limitMs: number): Promise<void> {
  if (renderer) return Promise.resolve();
  return Promise.race([loadRenderer(), new Promise<void>((r) => setTimeout(r, limitMs))]);
}

// Short pieces are converted at once while the renderer is there, within a
// small budget per task, so a page of history shows as Markdown from its
// first frame; the rest goes through the time slices.
let syncSpent = 0;
let syncReset = false;
function renderNow(text: string): string | undefined {
  if (!renderer || text.length > 4000 || syncSpent > 8) return undefined;
  const start = performance.now();
  const html = renderer(text);
  cache.set(text, html);
  syncSpent += performance.now() - start;
  if (!syncReset) {
    syncReset = true;
    setTimeout(() => {
      syncSpent = 0;
      syncReset = false;
    }, 0);
  }
  return html;
}

function useMarkdown(text: string): string | undefined {
  const [, tick] = useState(0);
  const html = cache.get(text) ?? renderNow(text);
  useEffect(() => {
    if (cache.has(text)) return;
    const wake = () => tick((n) => n + 1);
    let set = waiting.get(text);
    if (!set) {
      set = new Set();
      waiting.set(text, set);
      order.push(text);
    }
    set.add(wake);
    void loadRenderer().then(schedule);
    return () => void waiting.get(text)?.delete(wake);
  }, [text]);
  return html;
}

function copyCode(e: MouseEvent) {
  const button = (e.target as HTMLElement).closest('[data-copy]');
  const code = button?.closest('.code-wrap')?.querySelector('pre');
  if (code) void navigator.clipboard?.writeText(code.textContent ?? '');
}

const Piece = memo(function Piece({ text }: { text: string }) {
  const html = useMarkdown(text);
  if (html === undefined) return <div class="md md-plain">{text}</div>;
  return <div class="md" onClick={copyCode} dangerouslySetInnerHTML={{ __html: html }} />;
});

function TextBlock({ text }: { text: string }) {
  return (
    <div class="answer-text">
      {splitSettled(text).map((p, i) => (
        <Piece key={i} text={p} />
      ))}
    </div>
  );
}

function Thinking({ text, done, live, t }: { text: string; done?: boolean; live: boolean; t: ChatT }) {
  const firstLine = text.trim().split('\n')[0]?.slice(0, 80) ?? '';
  return (
    <details class="thinking">
      <summary>
        <span class={live && !done ? 'pulse' : ''}>{live && !done ? t('thinking') : t('thoughts')}</span>
        <span class="muted ellipsis thinking-line">{firstLine}</span>
      </summary>
      <div class="thinking-body">{text}</div>
    </details>
  );
}

function Detail({ tool, messageId, t }: { tool: ToolBlock; messageId: number; t: ChatT }) {
  const [rec, setRec] = useState<ToolCallRecord | null | 'none'>(null);
  useEffect(() => {
    if (tool.input || tool.output) return;
    if (messageId <= 0) return setRec('none');
    chatApi
      .toolCall(tool.id, messageId)
      .then(setRec)
      .catch((e) => setRec(e instanceof ApiError ? 'none' : 'none'));
  }, [tool.id, messageId]);
  const input = tool.input ?? (rec && rec !== 'none' ? rec.input : undefined);
  const output = tool.output ?? (rec && rec !== 'none' ? rec.output : undefined);
  if (rec === null && !tool.input && !tool.output) return <div class="tool-detail muted">{t('loadingDetail')}</div>;
  if (input === undefined && !output) return <div class="tool-detail muted">{t('noDetail')}</div>;
  return (
    <div class="tool-detail">
      {input !== undefined && input !== null && (
        <>
          <div class="tool-label">{t('input')}</div>
          <pre>{typeof input === 'string' ? input : JSON.stringify(input, null, 2)}</pre>
        </>
      )}
      {output && (
        <>
          <div class="tool-label">{t('output')}</div>
          <pre>{output.length > 20000 ? `${output.slice(0, 20000)}\n…` : output}</pre>
        </>
      )}
    </div>
  );
}

function ToolCard({ tool, messageId, live, t }: { tool: ToolBlock; messageId: number; live: boolean; t: ChatT }) {
  const [open, setOpen] = useState(false);
  const state = toolState(tool, live);
  const label = state === 'running' ? t('toolRunning') : state === 'ok' ? t('toolDone') : t('toolFailed');
  const title = isPermission(tool)
    ? `${t('permissionTitle')}: ${String((tool.input as { toolName?: string } | null)?.toolName ?? '')}`
    : toolTitle(tool);
  return (
    <div class={`tool-card tool-${state}`} data-testid="tool-card">
      <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class={`tool-dot dot-${state}`} aria-hidden="true" />
        <span class="grow ellipsis tool-title">{title}</span>
        <span class="tool-status muted">{label}</span>
      </button>
      {open && <Detail tool={tool} messageId={messageId} t={t} />}
    </div>
  );
}

function BlockView({ b, messageId, live, t }: { b: Block; messageId: number; live: boolean; t: ChatT }) {
  switch (b.type) {
    case 'text':
      return <TextBlock text={b.text} />;
    case 'thinking':
      return <Thinking text={b.text} done={b.done} live={live} t={t} />;
    case 'tool_use':
      return <ToolCard tool={b} messageId={messageId} live={live} t={t} />;
    case 'warning':
      return (
        <div class="notice notice-warning" role="note">
          ⚠ {b.text}
        </div>
      );
    case 'error':
      return (
        <div class="notice notice-error" role="alert">
          {b.text}
        </div>
      );
    default:
      return null;
  }
}

export const AnswerView = memo(
  function AnswerView({ answer, messageId, live, t }: { answer: Answer; version: number; messageId: number; live: boolean; t: ChatT }) {
    if (answer.plain !== undefined) return <div class="notice notice-error">{answer.plain}</div>;
    return (
      <div class="answer" aria-live={live ? 'polite' : undefined} aria-busy={live}>
        {answer.blocks.map((b, i) => (
          <BlockView key={b.type === 'tool_use' ? b.id : i} b={b} messageId={messageId} live={live} t={t} />
        ))}
        {answer.cancelled && <div class="notice notice-warning">{t('cancelled')}</div>}
        {live && <span class="caret" aria-hidden="true" />}
      </div>
    );
  },
  (a, b) => a.answer === b.answer && a.version === b.version && a.live === b.live && a.messageId === b.messageId && a.t === b.t,
);

// The plain text of an answer, for copying and reading aloud.
export function answerText(a: Answer): string {
  if (a.plain !== undefined) return a.plain;
  return a.blocks
    .filter((b): b is { type: 'text'; text: string } => b.type === 'text')
    .map((b) => b.text)
    .join('\n\n');
}
