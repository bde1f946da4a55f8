// Calls of the chat screen. Every call is same-origin with the session
// cookie; a refusal becomes an ApiError carrying the server's text (already in
// the user's language) and its message key.

import { call } from '../http';
import type { CommandInfo, PlanState, UsageState } from './agentState';
export { ApiError } from '../http';

const q = (params: Record<string, string | number | undefined>) => {
  const s = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '') s.set(k, String(v));
  const t = s.toString();
  return t ? `?${t}` : '';
};

export interface ChatSession {
  id: string;
  title: string;
  backend: string;
  agentId?: string;
  model?: string;
  sessionType?: string;
  createdAt: string;
  updatedAt: string;
  running?: boolean;
  unreadCount?: number;
  pendingApproval?: boolean;
}

export interface ChatMessage {
  id: number;
  role: 'user' | 'assistant' | string;
  content: string;
  files?: string[];
  streaming?: boolean;
  createdAt: string;
}

export interface ModeState {
  currentModeId: string;
  availableModes: { id: string; name: string; description?: string }[];
}
export interface EffortState {
  currentId: string;
  availableLevels: { id: string; name: string }[];
}
export interface ModelListState {
  currentModelId: string;
  models: { id: string; name: string }[];
}

export interface HistoryPage {
  messages: ChatMessage[];
  running: boolean;
  sessionId: string;
  sessionTitle: string;
  backend: string;
  agentId: string;
  modelId: string;
  transport: string;
  total: number;
  modeState: ModeState | null;
  thinkingEffortState: EffortState | null;
  modelListState: ModelListState | null;
  planState?: PlanState | null;
  usageState?: UsageState | null;
  commands?: CommandInfo[] | null;
  // The last numbered live event the streaming answer's content holds.
  streamSeq?: number;
}

export interface QueuedMessage {
  text: string;
  filePaths: string[] | null;
  files: string[] | null;
  createdAt: string;
}

export interface SendBody {
  message: string;
  filePaths?: string[];
  agentId?: string;
  modelId?: string;
  thinkingEffort?: string;
  modeId?: string;
}

export type SendResult = { started: true; sessionId: string } | { running: true; queued: true; queue: QueuedMessage[] };

export interface SessionsPage {
  sessions: ChatSession[] | null;
  hasMore: boolean;
  totalCount: number;
}

export interface ToolCallRecord {
  tool_id: string;
  name: string;
  input: unknown;
  output: string;
  status: string;
  summary?: string;
}

export interface AgentInfo {
  id: string;
  name: string;
  icon: string;
  models: { id: string; name: string; default: boolean }[];
  thinkingEffortLevels: string[] | null;
  preferredMode: string;
  preferredModel: string;
  preferredThinkingEffort: string;
}

export interface AgentsInfo {
  agents: AgentInfo[];
  defaultAgent: string;
  acpStates: Record<string, { modeState?: ModeState; thinkingEffortState?: EffortState }>;
}

export interface PendingEvent {
  event_id: string;
  event_type: string;
  payload: string;
}

export const chatApi = {
  history: (sessionId: string | undefined, limit: number, beforeId?: number) =>
    call<HistoryPage>('GET', `/api/ai/chat${q({ session_id: sessionId, limit, before_id: beforeId })}`),
  send: (sessionId: string, body: SendBody) => call<SendResult>('POST', `/api/ai/chat${q({ session_id: sessionId })}`, body),
  cancel: (sessionId: string) => call<{ ok: boolean }>('POST', `/api/ai/chat/cancel${q({ session_id: sessionId })}`),
  queue: (sessionId: string) => call<{ queue: QueuedMessage[] | null }>('GET', `/api/ai/queue${q({ session_id: sessionId })}`),
  enqueue: (sessionId: string, message: string, filePaths: string[]) =>
    call<{ ok: true; queue: QueuedMessage[] | null; needs_start?: boolean; message?: string; filePaths?: string[] | null }>(
      'POST',
      `/api/ai/queue${q({ session_id: sessionId })}`,
      { message, filePaths },
    ),
  dequeue: (sessionId: string, index: number) =>
    call<{ ok: true; queue: QueuedMessage[] | null }>('DELETE', `/api/ai/queue${q({ session_id: sessionId, index })}`),
  respond: (sessionId: string, toolCallId: string, optionId: string, cancelled = false) =>
    call<{ ok: true }>('POST', '/api/ai/permission/respond', { sessionId, toolCallId, optionId, cancelled }),
  sessions: (limit: number, cursor?: string, cursorId?: string) =>
    call<SessionsPage>('GET', `/api/ai/sessions${q({ limit, cursor, cursor_id: cursorId })}`),
  createSession: (agentId: string, title = '') =>
    call<{ ok: true; sessionId: string; title: string; agentId: string }>('POST', '/api/ai/sessions', { agentId, title }),
  deleteSession: (sessionId: string) =>
    call<{ ok: true }>('DELETE', `/api/ai/session/delete${q({ session_id: sessionId })}`),
  // The same, sent as the page goes away: the browser finishes it afterwards.
  deleteSessionOnExit: (sessionId: string) =>
    void fetch(`/api/ai/session/delete${q({ session_id: sessionId })}`, {
      method: 'DELETE',
      credentials: 'same-origin',
      keepalive: true,
    }).catch(() => undefined),
  updateSession: (sessionId: string, patch: Record<string, unknown>) =>
    call<{ ok: true }>('PATCH', `/api/ai/session/update${q({ session_id: sessionId })}`, patch),
  forkSession: (sessionId: string, beforeMessageId: number) =>
    call<{ ok: true; sessionId: string }>('POST', `/api/ai/session/fork${q({ session_id: sessionId })}`, {
      sessionId,
      beforeMessageId,
    }),
  toolCall: (toolId: string, messageId: number) =>
    call<ToolCallRecord>('GET', `/api/ai/chat/tool-call${q({ tool_id: toolId, message_id: messageId })}`),
  agents: () => call<AgentsInfo>('GET', '/api/agents'),
  pending: (after: string) => call<{ events: PendingEvent[] }>('GET', `/api/ai/events/pending${q({ after })}`),
  listDir: (path: string) =>
    call<{ items: { name: string; type: string }[] | null; path: string }>('GET', `/api/files${q({ path })}`),
};
