// The settings API and the form's plain logic: the settings as a flat map of
// dotted keys (the form edits that), and the patch of what changed.
import { call, refusesInput } from '../http';
export { ApiError } from '../http';

export type FieldKind = 'int' | 'float' | 'text' | 'flag' | 'secret' | 'choice';
export type SectionId = 'server' | 'chat' | 'agents' | 'terminal' | 'speech' | 'search' | 'remote';

export interface FieldDef {
  key: string;
  kind: FieldKind;
  options?: readonly string[];
  // Shown only while this holds for the form's values.
  when?: (v: Values) => boolean;
  min?: number;
  max?: number;
  step?: number;
}

export interface SectionDef {
  id: SectionId;
  // Its settings only take effect at the next start.
  cold?: boolean;
  fields: FieldDef[];
}

// A form value: texts as typed (numbers too, until saved), flags as flags.
export type Value = string | boolean;
export type Values = Record<string, Value>;

const engine = (name: string) => (v: Values) => v['tts.engine'] === name;
const apiBackend = (v: Values) => v['summarize.backend'] === 'api';

export const summarizeBackends = ['simple', 'api', 'claude', 'codebuddy', 'opencode', 'codex', 'qoder', 'vecli', 'deepseek', 'pi', 'mimo'] as const;

export const sections: SectionDef[] = [
  {
    id: 'server',
    fields: [
      { key: 'localhost_auth_exempt', kind: 'flag' },
      { key: 'upload.max_size_mb', kind: 'int', min: 0 },
      { key: 'upload.max_files', kind: 'int', min: 0 },
      { key: 'session.max_count', kind: 'int', min: 0 },
      { key: 'recent_projects.max_count', kind: 'int', min: 1 },
    ],
  },
  {
    id: 'chat',
    fields: [
      { key: 'chat.initial_messages', kind: 'int', min: 0 },
      { key: 'chat.page_size', kind: 'int', min: 0 },
      { key: 'chat.system_prompt_interval', kind: 'int', min: 0 },
    ],
  },
  { id: 'agents', fields: [{ key: 'default_agent', kind: 'choice' }] },
  {
    id: 'terminal',
    fields: [
      { key: 'terminal.enabled', kind: 'flag' },
      { key: 'terminal.idle_timeout', kind: 'text' },
      { key: 'terminal.max_sessions', kind: 'int', min: 0 },
      { key: 'terminal.buffer_lines', kind: 'int', min: 0 },
    ],
  },
  {
    id: 'speech',
    fields: [
      { key: 'tts.engine', kind: 'choice', options: ['edge', 'piper', 'kokoro', 'moss-nano'] },
      { key: 'tts.voice', kind: 'text' },
      { key: 'tts.speed', kind: 'float', min: 0.5, max: 3, step: 0.1 },
      { key: 'tts.format', kind: 'choice', options: ['', 'mp3', 'wav', 'pcm'] },
      { key: 'tts.tts_model', kind: 'text' },
      { key: 'tts.max_cache_files', kind: 'int' },
      { key: 'tts.piper.model_path', kind: 'text', when: engine('piper') },
      { key: 'tts.piper.noise_scale', kind: 'float', min: 0, max: 1, step: 0.05, when: engine('piper') },
      { key: 'tts.piper.length_scale', kind: 'float', min: 0, step: 0.05, when: engine('piper') },
      { key: 'tts.piper.sentence_silence', kind: 'float', min: 0, step: 0.05, when: engine('piper') },
      { key: 'tts.kokoro.model_path', kind: 'text', when: engine('kokoro') },
      { key: 'tts.kokoro.voices_path', kind: 'text', when: engine('kokoro') },
      { key: 'tts.kokoro.lang', kind: 'text', when: engine('kokoro') },
      { key: 'tts.moss_nano.model_dir', kind: 'text', when: engine('moss-nano') },
      { key: 'tts.moss_nano.backend', kind: 'choice', options: ['onnx', 'pytorch'], when: engine('moss-nano') },
      { key: 'summarize.backend', kind: 'choice', options: ['', ...summarizeBackends] },
      { key: 'summarize.model', kind: 'text' },
      { key: 'summarize.api.base_url', kind: 'text', when: apiBackend },
      { key: 'summarize.api.key', kind: 'secret', when: apiBackend },
      { key: 'summarize.api.format', kind: 'choice', options: ['', 'openai', 'anthropic'], when: apiBackend },
    ],
  },
  {
    id: 'search',
    cold: true,
    fields: [
      { key: 'rag.base_url', kind: 'text' },
      { key: 'rag.model', kind: 'text' },
      { key: 'rag.api_key', kind: 'secret' },
      { key: 'rag.chunk_size', kind: 'int' },
      { key: 'rag.search_limit', kind: 'int' },
      { key: 'rag.search_pool_size', kind: 'int' },
      { key: 'rag.retention_days', kind: 'int' },
    ],
  },
  {
    id: 'remote',
    cold: true,
    fields: [
      { key: 'port_forward.enabled', kind: 'flag' },
      { key: 'port_forward.port', kind: 'int', min: 0, max: 65535 },
    ],
  },
];

export const allFields: FieldDef[] = sections.flatMap((s) => s.fields);

// The settings answer as the form's values. Keys the answer leaves out (the
// blocks of the engines and backends not in use) start empty.
export function toValues(config: unknown): Values {
  const out: Values = {};
  for (const f of allFields) {
    let v: unknown = config;
    for (const part of f.key.split('.')) v = v && typeof v === 'object' ? (v as Record<string, unknown>)[part] : undefined;
    if (f.kind === 'flag') out[f.key] = v === true;
    else out[f.key] = v === undefined || v === null ? '' : String(v);
  }
  return out;
}

export interface PatchBuild {
  patch: Record<string, unknown>;
  // Fields whose text is not a number where one is needed.
  invalid: string[];
  changed: string[];
}

// The patch of every changed field (a secret only when the user typed a new
// one, so a masked value never goes back), numbers as numbers.
export function buildPatch(initial: Values, current: Values, editedSecrets: ReadonlySet<string>): PatchBuild {
  const patch: Record<string, unknown> = {};
  const invalid: string[] = [];
  const changed: string[] = [];
  for (const f of allFields) {
    const was = initial[f.key];
    const now = current[f.key];
    if (f.kind === 'secret' ? !editedSecrets.has(f.key) : was === now) continue;
    let value: unknown = now;
    if (f.kind === 'int' || f.kind === 'float') {
      const text = String(now).trim();
      const n = Number(text);
      if (text === '' || !Number.isFinite(n) || (f.kind === 'int' && !Number.isInteger(n))) {
        invalid.push(f.key);
        continue;
      }
      value = n;
    }
    changed.push(f.key);
    const parts = f.key.split('.');
    let node = patch;
    for (const p of parts.slice(0, -1)) node = (node[p] ??= {}) as Record<string, unknown>;
    node[parts[parts.length - 1]] = value;
  }
  return { patch, invalid, changed };
}

export interface PatchAnswer {
  changed_cold_fields: string[];
  needs_restart: boolean;
}

// A refusal of the settings routes: a stable code, an English message and
// the setting it is about.
export interface Problem {
  error: string;
  message: string;
  field?: string;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; problem: Problem };

// A 401 is a problem only when it refuses a field (the current password);
// without one the session is gone and the shared client signs out.
const isProblem = (status: number, body: unknown) =>
  status >= 400 && (status !== 401 || refusesInput(status, body)) && !!body && typeof body === 'object' && 'error' in body && 'message' in body;

async function withProblems<T>(method: string, url: string, body?: unknown): Promise<Outcome<T>> {
  const answer = await call<unknown>(method, url, body, { accept: isProblem });
  if (answer && typeof answer === 'object' && 'message' in answer && 'error' in answer) {
    return { ok: false, problem: answer as Problem };
  }
  return { ok: true, value: answer as T };
}

export const fetchConfig = () => call<Record<string, unknown>>('GET', '/api/config');
export const patchConfig = (patch: Record<string, unknown>) => withProblems<PatchAnswer>('PATCH', '/api/config', patch);
export const changePassword = (current: string, next: string) =>
  withProblems<{ needs_restart: boolean }>('POST', '/api/config/password', { current_password: current, new_password: next });
export const restartServer = () => call<{ status: string }>('POST', '/api/config/restart');
// The agents to choose from: id and the name the user gave them.
export const agentChoices = async (): Promise<{ id: string; name: string }[]> => {
  const list = await call<{ agents?: { id: string; name?: string }[] }>('GET', '/api/agents');
  return (list.agents ?? []).map((a) => ({ id: a.id, name: a.name || a.id }));
};

// What the server would refuse in a new password, checked before anyone is
// asked to confirm the change (the same rules, in the same order): at least
// 8 characters, at most 72 bytes of UTF-8, no NUL, an ASCII letter and an
// ASCII digit. The message key of the refusal, or '' when it passes.
export type PasswordProblem = '' | 'password_too_short' | 'password_too_long' | 'password_invalid' | 'password_no_letter_digit';
export function newPasswordProblem(pw: string): PasswordProblem {
  if ([...pw].length < 8) return 'password_too_short';
  if (new TextEncoder().encode(pw).length > 72) return 'password_too_long';
  if (pw.includes('\0')) return 'password_invalid';
  if (!/[A-Za-z]/.test(pw) || !/[0-9]/.test(pw)) return 'password_no_letter_digit';
  return '';
}
