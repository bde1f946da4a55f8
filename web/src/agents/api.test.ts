import { describe, expect, it } from 'vitest';
import { byteLength, codePoints, moveItem, orderAgents, parseSSE, reorderPatches, type Agent } from './api';

const agent = (id: string, sortOrder: number) => ({ id, sortOrder }) as Agent;

describe('installation stream', () => {
  it('splits complete events, keeps the unfinished rest and skips heartbeats', () => {
    const text =
      'event: install_start\ndata: {"backend_id":"x","command":"npm i"}\n\n' +
      ': heartbeat\n\n' +
      'event: install_log\ndata: {"line":"a \\"q\\" \\\\ b","stream":"stderr"}\n\n' +
      'event: install_succ';
    const { events, rest } = parseSSE(text);
    expect(events).toEqual([
      { event: 'install_start', backend_id: 'x', command: 'npm i' },
      { event: 'install_log', line: 'a "q" \\ b', stream: 'stderr' },
    ]);
    expect(rest).toBe('event: install_succ');
    const more = parseSSE(rest + 'ess\ndata: {"backend_id":"x"}\n\n');
    expect(more.events).toEqual([{ event: 'install_success', backend_id: 'x' }]);
  });
});

describe('agent order', () => {
  it('sorts by sort order, ties kept in list order', () => {
    const list = [agent('b', 1), agent('a', 0), agent('c', 0)];
    expect(orderAgents(list).map((a) => a.id)).toEqual(['a', 'c', 'b']);
  });

  it('a move patches only the agents whose position changes', () => {
    const ordered = [agent('a', 0), agent('b', 1), agent('c', 2)];
    const moved = moveItem(ordered, 2, 1);
    expect(moved.map((a) => a.id)).toEqual(['a', 'c', 'b']);
    expect(reorderPatches(moved)).toEqual([
      { id: 'c', sort_order: 1 },
      { id: 'b', sort_order: 2 },
    ]);
    expect(moveItem(ordered, 0, -1)).toBe(ordered);
  });

  it('ties become distinct positions', () => {
    expect(reorderPatches([agent('a', 0), agent('b', 0)])).toEqual([{ id: 'b', sort_order: 1 }]);
  });
});

describe('limits as the server counts them', () => {
  it('counts prompt bytes and name code points', () => {
    expect(byteLength('é中🤖')).toBe(2 + 3 + 4);
    expect(codePoints('é中🤖')).toBe(3);
  });
});
