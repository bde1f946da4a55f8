// The answer model: the stored answer's block list and the folding of the
// live stream's events into it. Blocks are mutated in place and the answer's
// `version` is bumped, so a long stream costs one small step per event.

export interface ToolBlock {
  type: 'tool_use';
  id: string;
  name: string;
  status?: string;
  // The call's input is complete; the call itself may still run.
  done?: boolean;
  // Its result arrived (live answers only).
  finished?: boolean;
  summary?: string;
  display_name?: string;
  file_path?: string;
  input?: Record<string, unknown> | null;
  output?: string;
}

export type Block =
  | { type: 'text'; text: string }
  | { type: 'thinking'; text: string; done?: boolean }
  | ToolBlock
  | { type: 'warning' | 'error'; text: string; reason?: string };

export interface Answer {
  blocks: Block[];
  cancelled?: boolean;
  metadata?: Record<string, unknown> | null;
  // Plain text content that is not a block object (a start failure).
  plain?: string;
  version: number;
}

// A stored assistant content: the block object, or plain text.
export function parseStored(content: string): Answer {
  if (content.startsWith('{"blocks":')) {
    try {
      const o = JSON.parse(content) as { blocks?: Block[]; cancelled?: boolean; metadata?: Record<string, unknown> };
      return { blocks: Array.isArray(o.blocks) ? o.blocks : [], cancelled: o.cancelled, metadata: o.metadata, version: 0 };
    } catch {
      // read as text below
    }
  }
  return { blocks: [], plain: content, version: 0 };
}

export const isInteractive = (name: string) => {
  const n = name.toLowerCase();
  return n === 'permissionapproval' || n === 'askuserquestion';
};
export const isPermission = (b: Block): b is ToolBlock => b.type === 'tool_use' && b.name.toLowerCase() === 'permissionapproval';

function toolFields(target: ToolBlock, d: Record<string, unknown>) {
  for (const k of ['name', 'status', 'summary', 'display_name', 'file_path'] as const) {
    const v = d[k];
    if (typeof v === 'string' && v) target[k] = v;
  }
  if (typeof d.done === 'boolean') target.done = d.done || target.done;
  if (d.input && typeof d.input === 'object') target.input = d.input as Record<string, unknown>;
}

// Folds one named stream event into the answer; returns true when it changed.
export function applyEvent(a: Answer, name: string, data: Record<string, unknown> | null): boolean {
  const d = data ?? {};
  const last = a.blocks[a.blocks.length - 1];
  switch (name) {
    case 'content': {
      const text = String(d.content ?? '');
      if (!text) return false;
      if (last?.type === 'text') last.text += text;
      else a.blocks.push({ type: 'text', text });
      break;
    }
    case 'thinking': {
      const text = String(d.text ?? '');
      if (!text) return false;
      if (last?.type === 'thinking' && !last.done) last.text += text;
      else a.blocks.push({ type: 'thinking', text });
      break;
    }
    case 'thinking_done': {
      if (last?.type !== 'thinking') return false;
      last.done = true;
      break;
    }
    case 'tool_use':
    case 'tool_result': {
      const id = String(d.id ?? '');
      let tool = a.blocks.find((b): b is ToolBlock => b.type === 'tool_use' && b.id === id);
      if (!tool) {
        tool = { type: 'tool_use', id, name: String(d.name ?? '') };
        a.blocks.push(tool);
      }
      toolFields(tool, d);
      if (name === 'tool_result') tool.done = tool.finished = true;
      break;
    }
    case 'warning':
      a.blocks.push({ type: 'warning', text: String(d.text ?? ''), reason: d.reason as string | undefined });
      break;
    case 'error':
      a.blocks.push({ type: 'error', text: String(d.error ?? ''), reason: d.reason as string | undefined });
      break;
    case 'cancelled':
      a.cancelled = true;
      break;
    case 'metadata':
      a.metadata = d;
      break;
    default:
      return false;
  }
  a.version++;
  return true;
}

// Splits Markdown at blank lines outside code fences into pieces that never
// change once a later piece has begun, so a growing answer re-renders only
// its last piece.
export function splitSettled(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  let fence = false;
  let pos = 0;
  while (pos < text.length) {
    const nl = text.indexOf('\n', pos);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(pos, end);
    if (/^\s{0,3}(```|~~~)/.test(line)) fence = !fence;
    else if (!fence && nl >= 0 && line.trim() === '' && pos - start > 400) {
      // A blank line after a long enough piece settles it, unless the next
      // line continues a list or an indented block.
      const next = text.slice(nl + 1, nl + 8);
      if (next !== '' && !/^(\s|[-*+] |\d+[.)] )/.test(next)) {
        pieces.push(text.slice(start, nl + 1));
        start = nl + 1;
      }
    }
    if (nl < 0) break;
    pos = nl + 1;
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

// The one-line title of a tool card: "Bash: npm test", "Edit src/app.ts".
export function toolTitle(b: ToolBlock): string {
  if (b.summary) return b.summary;
  const name = b.display_name || b.name || 'Tool';
  return b.file_path ? `${name} ${b.file_path}` : name;
}

export type ToolState = 'running' | 'ok' | 'failed';
// While the answer is live a call runs until its result or a final status
// arrives: `done` only says its input is complete. In a finished answer a
// call with complete input is taken as done.
export function toolState(b: ToolBlock, live = false): ToolState {
  const s = (b.status ?? '').toLowerCase();
  if (s === 'failed' || s === 'error' || s === 'rejected' || s === 'cancelled') return 'failed';
  if (b.finished || s === 'completed' || s === 'success' || s === 'done') return 'ok';
  if (b.done && !live) return 'ok';
  return 'running';
}

// The parsed events of a server-sent event stream, fed in arbitrary chunks.
export class SSEParser {
  private buf = '';
  constructor(private readonly onEvent: (name: string, data: string) => void) {}
  push(chunk: string) {
    this.buf += chunk;
    let i: number;
    while ((i = this.buf.indexOf('\n\n')) >= 0) {
      const frame = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 2);
      let name = 'message';
      const data: string[] = [];
      for (const line of frame.split('\n')) {
        if (line.startsWith(':')) continue;
        const c = line.indexOf(':');
        const field = c < 0 ? line : line.slice(0, c);
        const value = c < 0 ? '' : line.slice(c + 1).replace(/^ /, '');
        if (field === 'event') name = value;
        else if (field === 'data') data.push(value);
      }
      if (data.length) this.onEvent(name, data.join('\n'));
    }
  }
}
