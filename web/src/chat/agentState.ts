// What the agent reports about its session, as the chat shows it: its
// current mode, model and thinking effort with their lists, its plan, the
// context it has used and what it cost, and its slash commands. Filled from
// the history page and kept current by the stream's events. Pure functions,
// tested without a browser.
import type { EffortState, ModeState, ModelListState } from './api';

export interface PlanEntry {
  content: string;
  priority?: string;
  status?: string;
}
export interface PlanState {
  entries: PlanEntry[];
}
export interface UsageState {
  used: number;
  size: number;
  cost?: number;
  currency?: string;
}
export interface CommandInfo {
  name: string;
  description?: string;
  inputHint?: string;
}

export interface AgentState {
  mode: ModeState | null;
  effort: EffortState | null;
  models: ModelListState | null;
  plan: PlanState | null;
  usage: UsageState | null;
  commands: CommandInfo[];
}

export const emptyAgentState: AgentState = { mode: null, effort: null, models: null, plan: null, usage: null, commands: [] };

// The state fields of a history page (absent or null: nothing reported).
export interface ReportedFields {
  modeState?: ModeState | null;
  thinkingEffortState?: EffortState | null;
  modelListState?: ModelListState | null;
  planState?: PlanState | null;
  usageState?: UsageState | null;
  commands?: CommandInfo[] | null;
}

// A page tells what the server knows now; what it does not know keeps the
// value the stream reported, since a page loaded between two turns has no
// connection state for a session whose agent was restarted.
export function fromPage(old: AgentState, p: ReportedFields): AgentState {
  return {
    mode: p.modeState ?? old.mode,
    effort: p.thinkingEffortState ?? old.effort,
    models: p.modelListState ?? old.models,
    plan: p.planState ?? old.plan,
    usage: p.usageState ?? old.usage,
    commands: p.commands?.length ? p.commands : old.commands,
  };
}

const obj = (d: unknown): Record<string, unknown> => (d && typeof d === 'object' ? (d as Record<string, unknown>) : {});

// Folds one stream event into the state; the same state when the event is
// not one of these (or carries nothing usable).
export function applyAgentEvent(s: AgentState, name: string, data: unknown): AgentState {
  const d = obj(data);
  switch (name) {
    case 'mode_update':
      return { ...s, mode: d as unknown as ModeState };
    case 'thinking_effort_update':
      return { ...s, effort: d as unknown as EffortState };
    case 'model_list_update':
      return { ...s, models: d as unknown as ModelListState };
    case 'config_update': {
      // A mode set through the agent's settings: only its current value.
      if (d.configId !== 'mode' || typeof d.currentValueId !== 'string' || !s.mode) return s;
      return { ...s, mode: { ...s.mode, currentModeId: d.currentValueId } };
    }
    case 'plan_update':
      return { ...s, plan: { entries: Array.isArray(d.entries) ? (d.entries as PlanEntry[]) : [] } };
    case 'usage_update':
      return {
        ...s,
        usage: {
          used: Number(d.used) || 0,
          size: Number(d.size) || 0,
          cost: typeof d.cost === 'number' ? d.cost : undefined,
          currency: typeof d.currency === 'string' ? d.currency : undefined,
        },
      };
    case 'commands_update':
      return { ...s, commands: Array.isArray(d.commands) ? (d.commands as CommandInfo[]).filter((c) => c && c.name) : [] };
    default:
      return s;
  }
}

export type PlanStatus = 'pending' | 'in_progress' | 'completed';
export function planStatus(e: PlanEntry): PlanStatus {
  const s = (e.status ?? '').toLowerCase();
  return s === 'completed' || s === 'in_progress' ? s : 'pending';
}

// The share of the context used, 0..100 (rounded), or undefined without a size.
export function usagePercent(u: UsageState): number | undefined {
  if (!(u.size > 0)) return undefined;
  return Math.max(0, Math.min(100, Math.round((u.used / u.size) * 100)));
}

// 1234 -> "1.2k", 200000 -> "200k", 2500000 -> "2.5M".
export function compactCount(n: number): string {
  if (n < 1000) return String(Math.round(n));
  if (n < 1_000_000) return `${trim(n / 1000)}k`;
  return `${trim(n / 1_000_000)}M`;
}
function trim(x: number): string {
  return x >= 100 ? String(Math.round(x)) : x.toFixed(1).replace(/\.0$/, '');
}

export function costText(u: UsageState, locale: string): string {
  if (u.cost === undefined) return '';
  const currency = u.currency && /^[A-Z]{3}$/.test(u.currency) ? u.currency : '';
  if (!currency) return u.cost.toFixed(2);
  try {
    return new Intl.NumberFormat(locale, { style: 'currency', currency, maximumFractionDigits: 2 }).format(u.cost);
  } catch {
    return `${u.cost.toFixed(2)} ${currency}`;
  }
}

// The commands offered for what is typed: only while the message is a
// slash and the start of a command name (no space yet), best prefix first.
export function commandMatches(commands: CommandInfo[], text: string): CommandInfo[] {
  const m = /^\/(\S*)$/.exec(text);
  if (!m) return [];
  const q = m[1]!.toLowerCase();
  return commands.filter((c) => c.name.toLowerCase().startsWith(q)).slice(0, 8);
}

// The value a chip shows: what the user chose for this chat, else what the
// agent says is current, else "" (the agent's default).
export function chipValue(chosen: string, current: string | undefined, ids: string[]): string {
  if (chosen) return chosen;
  return current && ids.includes(current) ? current : '';
}
