// The terminal WebSocket protocol as the client speaks it, and the key bar's
// key catalogue. Pure functions, tested without a browser.

export type ServerFrame =
  | { type: 'replay'; data: string }
  | { type: 'output'; data: string }
  | { type: 'status'; sessionId: string; cwd: string; running: boolean }
  | { type: 'exit'; code: number }
  | { type: 'error'; message: string; errcode: string };

// Members the server leaves out when empty come back as "" / 0 / false.
export function parseFrame(text: string): ServerFrame | undefined {
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!v || typeof v !== 'object') return undefined;
  const str = (k: string) => (typeof v[k] === 'string' ? (v[k] as string) : '');
  switch (v.type) {
    case 'replay':
    case 'output':
      return { type: v.type, data: str('data') };
    case 'status':
      return { type: 'status', sessionId: str('sessionId'), cwd: str('cwd'), running: v.running === true };
    case 'exit':
      return { type: 'exit', code: typeof v.code === 'number' ? v.code : 0 };
    case 'error':
      return { type: 'error', message: str('message'), errcode: str('errcode') };
    default:
      return undefined;
  }
}

export const inputFrame = (data: string) => JSON.stringify({ type: 'input', data });
export const resizeFrame = (cols: number, rows: number) =>
  JSON.stringify({ type: 'resize', cols: clampSize(cols), rows: clampSize(rows) });
export const closeFrame = () => JSON.stringify({ type: 'close' });

function clampSize(n: number): number {
  return Math.max(0, Math.min(65535, Math.floor(n) || 0));
}

export function socketURL(loc: { protocol: string; host: string }, sessionId?: string): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = sessionId ? `?session=${encodeURIComponent(sessionId)}` : '';
  return `${scheme}//${loc.host}/api/terminal/ws${q}`;
}

// How the client reacts to the end of a connection.
export type CloseAction = 'reconnect' | 'replaced' | 'ended' | 'refused';

export function closeAction(code: number, reason: string, refused: boolean): CloseAction {
  if (refused) return 'refused'; // an "error" frame came first: retrying gives the same answer
  if (code === 4001) return 'replaced';
  if (code === 1000 && reason === 'session closed') return 'ended';
  return 'reconnect';
}

// Delay before the n-th reconnection attempt (n from 0).
export function reconnectDelay(attempt: number): number {
  return Math.min(10000, 500 * 2 ** Math.min(attempt, 5));
}

// The byte a terminal sends for Ctrl held with a key, or the text unchanged
// when the combination has no control code.
export function withCtrl(text: string): string {
  if (text.length !== 1) return text;
  const c = text.toUpperCase();
  if (c >= 'A' && c <= 'Z') return String.fromCharCode(c.charCodeAt(0) - 64);
  const special: Record<string, number> = { '@': 0, ' ': 0, '[': 27, '\\': 28, ']': 29, '^': 30, _: 31, '?': 127 };
  return c in special ? String.fromCharCode(special[c]) : text;
}

export interface KeyDef {
  id: string;
  label: string;
  seq: string; // "" for the Ctrl modifier
}

const named: KeyDef[] = [
  { id: 'esc', label: 'Esc', seq: '\x1b' },
  { id: 'tab', label: 'Tab', seq: '\t' },
  { id: 'ctrl', label: 'Ctrl', seq: '' },
  { id: 'left', label: '←', seq: '\x1b[D' },
  { id: 'up', label: '↑', seq: '\x1b[A' },
  { id: 'down', label: '↓', seq: '\x1b[B' },
  { id: 'right', label: '→', seq: '\x1b[C' },
  { id: 'home', label: 'Home', seq: '\x1b[H' },
  { id: 'end', label: 'End', seq: '\x1b[F' },
  { id: 'pgup', label: 'PgUp', seq: '\x1b[5~' },
  { id: 'pgdn', label: 'PgDn', seq: '\x1b[6~' },
  { id: 'enter', label: '⏎', seq: '\r' },
  { id: 'ctrl-c', label: '^C', seq: '\x03' },
  { id: 'ctrl-d', label: '^D', seq: '\x04' },
  { id: 'ctrl-l', label: '^L', seq: '\x0c' },
  { id: 'ctrl-r', label: '^R', seq: '\x12' },
  { id: 'ctrl-z', label: '^Z', seq: '\x1a' },
  { id: 'pipe', label: '|', seq: '|' },
  { id: 'tilde', label: '~', seq: '~' },
  { id: 'slash', label: '/', seq: '/' },
  { id: 'backslash', label: '\\', seq: '\\' },
  { id: 'dash', label: '-', seq: '-' },
  { id: 'underscore', label: '_', seq: '_' },
  { id: 'colon', label: ':', seq: ':' },
  { id: 'semicolon', label: ';', seq: ';' },
  { id: 'dollar', label: '$', seq: '$' },
  { id: 'amp', label: '&', seq: '&' },
  { id: 'star', label: '*', seq: '*' },
  { id: 'backtick', label: '`', seq: '`' },
  { id: 'quote', label: "'", seq: "'" },
  { id: 'dquote', label: '"', seq: '"' },
  { id: 'lt', label: '<', seq: '<' },
  { id: 'gt', label: '>', seq: '>' },
];
const byId = new Map(named.map((k) => [k.id, k]));

// A stored key id: a named key, or a single printable character standing
// for itself; unknown ids are skipped.
export function keyFor(id: string): KeyDef | undefined {
  const k = byId.get(id);
  if (k) return k;
  if ([...id].length === 1 && id >= ' ') return { id, label: id, seq: id };
  return undefined;
}

export const fixedKeys = ['esc', 'tab', 'ctrl', 'left', 'up', 'down', 'right'];
export const defaultSymbols = ['pipe', 'slash', 'tilde', 'dash', 'underscore'];

// The key bar: the fixed keys, then the configured keys, then the configured
// symbols (the defaults when none are stored), each key once.
export function keyBar(keys: string[], symbols: string[]): KeyDef[] {
  const out: KeyDef[] = [];
  const seen = new Set<string>();
  for (const id of [...fixedKeys, ...keys, ...(symbols.length ? symbols : defaultSymbols)]) {
    const k = keyFor(id);
    if (k && !seen.has(k.id)) {
      seen.add(k.id);
      out.push(k);
    }
  }
  return out;
}

export interface QuickCommand {
  id: number;
  label: string;
  command: string;
  hidden: boolean;
  auto_execute: boolean;
}

// The command run on its own when a new shell starts.
export function autoCommand(list: QuickCommand[]): QuickCommand | undefined {
  return list.find((q) => q.auto_execute);
}

// The shell's input line after `data` was typed into it (`line` as it was
// before), as far as it can be followed: printable text adds to it, Backspace
// takes a character off, Enter, Ctrl-C and Ctrl-U start a new one. Keys that
// move the cursor or edit in other ways make it unknown (null) until Enter.
export function followLine(line: string | null, data: string): string | null {
  for (let i = 0; i < data.length; i++) {
    const c = data[i]!;
    if (c === '\r' || c === '\n' || c === '\x03' || c === '\x15') line = '';
    else if (line === null) continue;
    else if (c === '\x7f' || c === '\b') line = line.slice(0, -1);
    else if (c === '\x1b' || c < ' ') line = null;
    else line += c;
  }
  return line;
}
