// Calls of the Tasks screen: the current project's scheduled tasks, their
// actions and executions, and continuing a run as a chat.
import { call } from '../http';

export interface RunningExecution {
  id: string; // the run's chat session
  startedAt: string;
  triggerType: 'auto' | 'manual' | string;
  waitingPermission?: boolean;
}

export interface Task {
  id: number;
  projectPath: string;
  name: string;
  cronExpr: string;
  agentId: string;
  prompt: string;
  status: 'active' | 'paused' | 'completed' | string;
  repeatMode: 'once' | 'limited' | 'unlimited' | string;
  maxRuns: number;
  autoApprove?: boolean;
  lastRunAt?: string;
  nextRunAt?: string;
  runCount: number;
  lastReadAt?: string;
  unreadCount?: number;
  createdAt: string;
  updatedAt: string;
  runningExecutions?: RunningExecution[];
  runningCount?: number;
}

export interface Execution {
  id: number;
  messageId: number;
  sessionId: string;
  triggerType: string;
  status: 'running' | 'completed' | 'failed' | 'cancelled' | string;
  content: string | null;
  summary: string | null;
  createdAt: string;
  isUnread: boolean;
  waitingPermission?: boolean;
}

export interface TaskInput {
  name: string;
  cron_expr: string;
  agent_id: string;
  prompt: string;
  repeat_mode: string;
  max_runs: number;
  auto_approve: boolean;
}

const base = (id: number) => `/api/tasks/${encodeURIComponent(String(id))}`;
type Ok = { ok: boolean };

export const tasksApi = {
  list: () => call<{ tasks: Task[]; hasUnread: boolean }>('GET', '/api/tasks'),
  get: (id: number) => call<Task>('GET', base(id)),
  create: (t: TaskInput) => call<{ ok: boolean; task: Task }>('POST', '/api/tasks', t),
  update: (id: number, t: Partial<TaskInput>) => call<{ ok: boolean; task: Task }>('PUT', base(id), t),
  action: (id: number, action: string, executionId?: string | number) =>
    call<Ok>('PUT', base(id), executionId === undefined ? { action } : { action, executionId: String(executionId) }),
  remove: (id: number) => call<Ok>('DELETE', base(id)),
  executions: (id: number, limit: number, cursor?: Execution) => {
    const q = new URLSearchParams({ limit: String(limit) });
    if (cursor) {
      q.set('cursor', cursor.createdAt);
      q.set('cursor_id', String(cursor.id));
    }
    return call<{ executions: Execution[]; hasMore?: boolean }>('GET', `${base(id)}/executions?${q}`);
  },
  continueRun: (id: number, execId: number) =>
    call<{ ok: boolean; sessionId: string; alreadyExists: boolean }>('POST', `${base(id)}/executions/${execId}/continue`),
  agents: () => call<{ agents: { id: string; name: string }[]; defaultAgent?: string }>('GET', '/api/agents'),
};

// The answer of a run as plain text (its text blocks), and how long the
// agent worked on it, from the stored answer.
export function answerOf(content: string | null): { text: string; error: boolean; durationMs: number } {
  if (!content) return { text: '', error: false, durationMs: 0 };
  try {
    const obj = JSON.parse(content) as {
      blocks?: { type?: string; text?: string }[];
      metadata?: { durationMs?: number; wallMs?: number };
    };
    const blocks = obj.blocks ?? [];
    const texts = blocks.filter((b) => (b.type === 'text' || b.type === 'error') && b.text).map((b) => b.text!);
    return {
      text: texts.join('\n\n'),
      error: blocks.some((b) => b.type === 'error'),
      durationMs: obj.metadata?.wallMs || obj.metadata?.durationMs || 0,
    };
  } catch {
    return { text: content, error: false, durationMs: 0 };
  }
}
