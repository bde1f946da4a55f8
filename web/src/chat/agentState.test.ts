import { describe, expect, it } from 'vitest';
import {
  applyAgentEvent,
  chipValue,
  commandMatches,
  compactCount,
  costText,
  emptyAgentState,
  fromPage,
  usagePercent,
  type AgentState,
} from './agentState';

const mode = { currentModeId: 'default', availableModes: [{ id: 'default', name: 'Default' }, { id: 'plan', name: 'Plan' }] };

describe('applyAgentEvent', () => {
  const cases: { name: string; start?: AgentState; event: string; data: unknown; want: Partial<AgentState> }[] = [
    {
      name: 'plan entries in order',
      event: 'plan_update',
      data: { entries: [{ content: 'a', status: 'completed' }, { content: 'b', status: 'pending' }] },
      want: { plan: { entries: [{ content: 'a', status: 'completed' }, { content: 'b', status: 'pending' }] } },
    },
    { name: 'an empty plan clears it', event: 'plan_update', data: { entries: [] }, want: { plan: { entries: [] } } },
    {
      name: 'usage with cost',
      event: 'usage_update',
      data: { used: 100, size: 1000, cost: 0.5, currency: 'USD' },
      want: { usage: { used: 100, size: 1000, cost: 0.5, currency: 'USD' } },
    },
    {
      name: 'usage without cost',
      event: 'usage_update',
      data: { used: 7, size: 0 },
      want: { usage: { used: 7, size: 0, cost: undefined, currency: undefined } },
    },
    {
      name: 'commands without a name are dropped',
      event: 'commands_update',
      data: { commands: [{ name: 'review', description: 'Review' }, { description: 'nameless' }] },
      want: { commands: [{ name: 'review', description: 'Review' }] },
    },
    {
      name: 'a mode set through the settings moves the current mode',
      start: { ...emptyAgentState, mode },
      event: 'config_update',
      data: { configId: 'mode', currentValueId: 'plan' },
      want: { mode: { ...mode, currentModeId: 'plan' } },
    },
    {
      name: 'another setting leaves the mode alone',
      start: { ...emptyAgentState, mode },
      event: 'config_update',
      data: { configId: 'model', currentValueId: 'm2' },
      want: { mode },
    },
    { name: 'text events are not agent state', event: 'content', data: { content: 'x' }, want: {} },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const start = c.start ?? emptyAgentState;
      const got = applyAgentEvent(start, c.event, c.data);
      expect(got).toEqual({ ...start, ...c.want });
    });
  }
});

describe('fromPage', () => {
  it('keeps what the stream reported when the page knows nothing', () => {
    const streamed = applyAgentEvent(emptyAgentState, 'usage_update', { used: 5, size: 10 });
    const got = fromPage(streamed, { modeState: mode, usageState: null, commands: null });
    expect(got.mode).toEqual(mode);
    expect(got.usage).toEqual(streamed.usage);
  });
  it('takes the page values over older ones', () => {
    const old = { ...emptyAgentState, commands: [{ name: 'old' }] };
    expect(fromPage(old, { commands: [{ name: 'new' }] }).commands).toEqual([{ name: 'new' }]);
  });
});

describe('commandMatches', () => {
  const cmds = [{ name: 'review' }, { name: 'release' }, { name: 'compact' }];
  it.each([
    ['/', ['review', 'release', 'compact']],
    ['/re', ['review', 'release']],
    ['/RE', ['review', 'release']],
    ['/review ', []],
    ['review', []],
    ['a /re', []],
    ['/zzz', []],
  ])('%j', (text, want) => expect(commandMatches(cmds, text).map((c) => c.name)).toEqual(want));
});

describe('chipValue', () => {
  it.each([
    ['the user choice wins', 'm2', 'm1', ['m1', 'm2'], 'm2'],
    ['else what the agent says is current', '', 'm1', ['m1', 'm2'], 'm1'],
    ['a current value not in the list is not shown', '', 'gone', ['m1'], ''],
    ['nothing known: the default', '', undefined, ['m1'], ''],
  ])('%s', (_name, chosen, current, ids, want) => expect(chipValue(chosen, current, ids)).toBe(want));
});

describe('usage figures', () => {
  it.each([
    [{ used: 100, size: 1000 }, 10],
    [{ used: 2000, size: 1000 }, 100],
    [{ used: 5, size: 0 }, undefined],
  ])('%j -> %s%', (u, want) => expect(usagePercent(u)).toBe(want));
  it.each([
    [999, '999'],
    [1234, '1.2k'],
    [200000, '200k'],
    [2500000, '2.5M'],
  ])('%i -> %s', (n, want) => expect(compactCount(n)).toBe(want));
  it('formats the cost in its currency, plain without one', () => {
    expect(costText({ used: 0, size: 0, cost: 0.5, currency: 'USD' }, 'en')).toBe('$0.50');
    expect(costText({ used: 0, size: 0, cost: 0.5 }, 'en')).toBe('0.50');
    expect(costText({ used: 0, size: 0 }, 'en')).toBe('');
  });
});
