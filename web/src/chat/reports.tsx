// The views of what the agent reports: its plan as a checklist, the context
// and cost meter on the composer, and the menu of its slash commands.
import type { ChatT } from './texts';
import {
  compactCount,
  costText,
  planStatus,
  usagePercent,
  type CommandInfo,
  type PlanState,
  type UsageState,
} from './agentState';

export function AgentReport({ plan, t }: { plan: PlanState; t: ChatT }) {
  const done = plan.entries.filter((e) => planStatus(e) === 'completed').length;
  return (
    <section class="plan" aria-label={t('plan')} data-testid="plan">
      <div class="plan-head">
        <strong>{t('plan')}</strong>
        <span class="muted small">{t('planProgress', { done, n: plan.entries.length })}</span>
      </div>
      <ul class="plan-list">
        {plan.entries.map((e, i) => {
          const st = planStatus(e);
          return (
            <li key={i} class={`plan-item plan-${st}`}>
              <span class="plan-box" role="img" aria-label={t(`plan_${st}`)} />
              <span class="grow">{e.content}</span>
              {st === 'in_progress' && <span class="muted small">{t('plan_in_progress')}</span>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function UsageMeter({ usage, locale, t }: { usage: UsageState; locale: string; t: ChatT }) {
  const pct = usagePercent(usage);
  const cost = costText(usage, locale);
  const label = [
    pct === undefined
      ? t('usageUsed', { used: compactCount(usage.used) })
      : t('usageOf', { used: compactCount(usage.used), size: compactCount(usage.size), pct }),
    cost && t('usageCost', { cost }),
  ]
    .filter(Boolean)
    .join(', ');
  return (
    <span class="chip static usage-meter" role="img" aria-label={label} title={label} data-testid="usage-meter">
      {pct !== undefined && (
        <span class={`usage-bar ${pct >= 90 ? 'full' : pct >= 70 ? 'high' : ''}`} aria-hidden="true">
          <span style={{ width: `${pct}%` }} />
        </span>
      )}
      <span aria-hidden="true">{pct !== undefined ? `${pct}%` : compactCount(usage.used)}</span>
      {cost && <span aria-hidden="true">· {cost}</span>}
    </span>
  );
}

export function CommandMenu({
  items,
  active,
  t,
  onPick,
}: {
  items: CommandInfo[];
  active: number;
  t: ChatT;
  onPick: (c: CommandInfo) => void;
}) {
  return (
    <ul class="command-menu" role="listbox" id="command-menu" aria-label={t('commands')} data-testid="command-menu">
      {items.map((c, i) => (
        <li
          key={c.name}
          id={`command-${i}`}
          role="option"
          aria-selected={i === active}
          class="command-item"
          // Keeps the composer's focus (and the phone's keyboard) while picking.
          onPointerDown={(e) => e.preventDefault()}
          onClick={() => onPick(c)}
        >
          <span class="command-name">/{c.name}</span>
          {c.inputHint && <span class="muted small">{c.inputHint}</span>}
          {c.description && <span class="muted small ellipsis grow">{c.description}</span>}
        </li>
      ))}
    </ul>
  );
}
