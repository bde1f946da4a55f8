// The agents administration API: typed calls and the parsing of the
// installation's server-sent event stream.
import { call, errorOf } from '../http';
export { ApiError } from '../http';

export interface AgentModel {
  id: string;
  name: string;
  default: boolean;
}

export interface Agent {
  id: string;
  name: string;
  icon: string;
  specialty: string;
  backend: string;
  models: AgentModel[];
  command: string;
  thinkingEffort: string;
  thinkingEffortLevels: string[] | null;
  preferredMode: string;
  preferredModel: string;
  preferredThinkingEffort: string;
  systemPrompt: string;
  transport: string;
  acpCommand?: string;
  customSystemPrompt: string;
  canRefreshModels: boolean;
  source: string;
  sortOrder: number;
}

export interface AcpState {
  modeState?: { currentModeId: string; availableModes: { id: string; name: string }[] };
  thinkingEffortState?: { currentId: string; availableLevels: { id: string; name: string }[] };
  commands?: { name: string; description: string; inputHint?: string }[];
  modelListState?: { currentModelId: string; models: AgentModel[] };
  usageState?: { used: number; size: number; cost?: number; currency?: string };
  loadSession: boolean;
  listSessions: boolean;
}

export interface AgentsList {
  agents: Agent[];
  defaultAgent: string;
  acpStates: Record<string, AcpState>;
}

export interface BackendInfo {
  id: string;
  name: string;
  icon: string;
  specialty: string;
  default_cmd: string;
  thinking_effort_levels?: string[];
  install_cmd?: string;
}

export interface AgentPatch {
  id: string;
  preferred_mode?: string;
  preferred_model?: string;
  preferred_thinking_effort?: string;
  transport?: string;
  name?: string;
  icon?: string;
  specialty?: string;
  custom_system_prompt?: string;
  sort_order?: number;
}

const agentPath = (id: string, action: string) => `/api/agents/${encodeURIComponent(id)}/${action}`;

export const listAgents = () => call<AgentsList>('GET', '/api/agents');
export const patchAgent = (p: AgentPatch) => call<Agent>('PATCH', '/api/agents', p);
export const duplicateAgent = (sourceId: string, name: string) =>
  call<Agent>('POST', '/api/agents', { source_id: sourceId, name });
export const deleteAgent = (id: string) => call<{ deleted: string }>('DELETE', '/api/agents', { id });
export const rescanAgents = () => call<{ agents: Agent[]; defaultAgent: string }>('POST', '/api/agents/all/rescan');
export const refreshModels = (id: string) => call<{ models: AgentModel[] }>('POST', agentPath(id, 'refresh-models'));
export const commonPrompt = () => call<{ commonPrompt: string }>('GET', '/api/agents/all/common-prompt');
export interface AcpSession {
  sessionId: string;
  cwd: string;
  title?: string;
  updatedAt?: string;
}
export const listAcpSessions = (id: string, cursor?: string) =>
  call<{ sessions: AcpSession[]; nextCursor: string | null }>(
    'GET',
    agentPath(id, 'acp-sessions') + (cursor ? `?cursor=${encodeURIComponent(cursor)}` : ''),
  );
// Imports one of the agent's own sessions as a chat session of the current
// project; answers the new chat session's id.
export const importAcpSession = (agentId: string, acpSessionId: string) =>
  call<{ sessionId: string }>('POST', '/api/ai/session/acp-load', { agentId, acpSessionId });
export const listBackends = () => call<{ backends: BackendInfo[] }>('GET', '/api/backends');

// Agents in the order the user chose: by sort order, ties in list order.
export function orderAgents(agents: Agent[]): Agent[] {
  return agents
    .map((a, i) => ({ a, i }))
    .sort((x, y) => x.a.sortOrder - y.a.sortOrder || x.i - y.i)
    .map((x) => x.a);
}

// The sort orders that put `ordered` (after a move) into that order: each
// agent gets its position; only agents whose order changes are returned.
export function reorderPatches(ordered: Agent[]): AgentPatch[] {
  const out: AgentPatch[] = [];
  ordered.forEach((a, i) => {
    if (a.sortOrder !== i) out.push({ id: a.id, sort_order: i });
  });
  return out;
}

export function moveItem<T>(list: T[], from: number, to: number): T[] {
  if (to < 0 || to >= list.length || from === to) return list;
  const copy = list.slice();
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item);
  return copy;
}

export function byteLength(s: string): number {
  return new TextEncoder().encode(s).length;
}

export function codePoints(s: string): number {
  return Array.from(s).length;
}

export type InstallEvent =
  | { event: 'install_start'; backend_id: string; command: string }
  | { event: 'install_log'; line: string; stream: 'stdout' | 'stderr' }
  | { event: 'install_error'; error: string; command?: string }
  | { event: 'install_success'; backend_id: string };

// Splits a growing SSE text into complete events; returns the events and
// the unfinished rest. Comment blocks (heartbeats) are dropped.
export function parseSSE(buffer: string): { events: InstallEvent[]; rest: string } {
  const events: InstallEvent[] = [];
  let rest = buffer.replace(/\r\n/g, '\n');
  for (;;) {
    const end = rest.indexOf('\n\n');
    if (end < 0) break;
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = '';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) continue;
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (!name || data.length === 0) continue;
    try {
      events.push({ event: name, ...JSON.parse(data.join('\n')) } as InstallEvent);
    } catch {
      // a malformed event is skipped
    }
  }
  return { events, rest };
}

// Runs an installation and hands every event to onEvent as it arrives.
// Refusals before the stream (409 while another runs) throw ApiError.
export async function installBackend(
  backendId: string,
  onEvent: (e: InstallEvent) => void,
  signal?: AbortSignal,
): Promise<void> {
  const res = await fetch(agentPath(backendId, 'install'), {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ backend_id: backendId }),
    signal,
  });
  if (!res.ok || !res.body) {
    let err: unknown = null;
    try {
      err = await res.json();
    } catch {
      // no JSON body
    }
    throw errorOf(res.status, err);
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const parsed = parseSSE(buffer + value);
    buffer = parsed.rest;
    parsed.events.forEach(onEvent);
  }
}
