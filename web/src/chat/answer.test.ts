import { describe, expect, it } from 'vitest';
import { applyEvent, parseStored, splitSettled, SSEParser, toolState, type Answer, type ToolBlock } from './answer';

const fresh = (): Answer => ({ blocks: [], version: 0 });

describe('applyEvent', () => {
  it('folds a stream into text, thinking, tools, warnings and errors in order', () => {
    const a = fresh();
    const events: [string, Record<string, unknown>][] = [
      ['thinking', { text: 'hm' }],
      ['thinking', { text: 'm' }],
      ['thinking_done', {}],
      ['content', { content: 'Hel' }],
      ['content', { content: 'lo' }],
      ['tool_use', { id: 't1', name: 'Bash', done: false, status: 'pending', summary: 'Bash: ls' }],
      ['tool_use', { id: 't1', name: 'Bash', done: false, status: 'in_progress' }],
      ['tool_result', { id: 't1', status: 'completed' }],
      ['content', { content: 'after' }],
      ['warning', { text: 'careful', reason: 'x' }],
      ['error', { error: 'boom' }],
    ];
    for (const [n, d] of events) applyEvent(a, n, d);
    expect(a.blocks.map((b) => b.type)).toEqual(['thinking', 'text', 'tool_use', 'text', 'warning', 'error']);
    expect(a.blocks[0]).toMatchObject({ text: 'hmm', done: true });
    expect(a.blocks[1]).toMatchObject({ text: 'Hello' });
    const tool = a.blocks[2] as ToolBlock;
    expect(tool).toMatchObject({ id: 't1', status: 'completed', done: true, summary: 'Bash: ls' });
    expect(toolState(tool)).toBe('ok');
    expect(a.version).toBe(events.length);
  });

  it('ignores events that carry nothing and unknown names', () => {
    const a = fresh();
    expect(applyEvent(a, 'content', { content: '' })).toBe(false);
    expect(applyEvent(a, 'heartbeat', {})).toBe(false);
    expect(applyEvent(a, 'thinking_done', {})).toBe(false);
    expect(a.version).toBe(0);
  });
});

describe('toolState', () => {
  // Events of one call as a command-line agent sends them: the input is
  // complete ("done") well before the result.
  it.each([
    ['input still coming', [['tool_use', { id: 't', name: 'Bash', done: false }]], 'running', 'running'],
    ['input complete, no result yet', [['tool_use', { id: 't', name: 'Bash', done: true }]], 'running', 'ok'],
    ['result arrived', [['tool_use', { id: 't', name: 'Bash', done: true }], ['tool_result', { id: 't', status: 'success' }]], 'ok', 'ok'],
    ['result without a status', [['tool_use', { id: 't', name: 'Bash', done: true }], ['tool_result', { id: 't' }]], 'ok', 'ok'],
    ['failed', [['tool_use', { id: 't', name: 'Bash', done: true }], ['tool_result', { id: 't', status: 'error' }]], 'failed', 'failed'],
    ['a final status on the call itself', [['tool_use', { id: 't', name: 'Bash', done: true, status: 'completed' }]], 'ok', 'ok'],
  ] as [string, [string, Record<string, unknown>][], string, string][])('%s: live %s, finished answer %s', (_n, events, live, stored) => {
    const a = fresh();
    for (const [n, d] of events) applyEvent(a, n, d);
    const tool = a.blocks[0] as ToolBlock;
    expect(toolState(tool, true)).toBe(live);
    expect(toolState(tool, false)).toBe(stored);
  });
});

describe('parseStored', () => {
  it.each([
    ['{"blocks":[{"type":"text","text":"hi"}],"cancelled":true}', 1, true, undefined],
    ['{"blocks":[]}', 0, undefined, undefined],
    ['Failed to create AI backend: nope', 0, undefined, 'Failed to create AI backend: nope'],
    ['{"blocks": broken', 0, undefined, '{"blocks": broken'],
  ])('%s', (content, n, cancelled, plain) => {
    const a = parseStored(content);
    expect(a.blocks.length).toBe(n);
    expect(a.cancelled).toBe(cancelled);
    expect(a.plain).toBe(plain);
  });
});

describe('splitSettled', () => {
  const long = Array.from({ length: 300 }, (_, i) => `Line ${i} of text that is long enough.\n\n`).join('');
  it('keeps the text whole and cuts it into several pieces', () => {
    const pieces = splitSettled(long);
    expect(pieces.join('')).toBe(long);
    expect(pieces.length).toBeGreaterThan(5);
  });
  it('never cuts inside a code fence', () => {
    const code = '```\n' + 'x\n\n'.repeat(400) + '```\n\nafter\n';
    const pieces = splitSettled('intro '.repeat(100) + '\n\n' + code);
    expect(pieces.join('')).toBe('intro '.repeat(100) + '\n\n' + code);
    expect(pieces.some((p) => p.startsWith('```') && p.includes('x\n\nx') && p.trimEnd().endsWith('```'))).toBe(true);
  });
  it('settled pieces stay the same as the text grows', () => {
    const first = splitSettled(long.slice(0, 5000));
    const later = splitSettled(long);
    expect(later.slice(0, first.length - 1)).toEqual(first.slice(0, -1));
  });
});

describe('SSEParser', () => {
  it('parses events split across chunks and skips comments', () => {
    const got: [string, string][] = [];
    const p = new SSEParser((n, d) => got.push([n, d]));
    const wire = 'event: content\ndata: {"content":"a"}\n\n: heartbeat 1\n\nevent: done\ndata: {}\n\n';
    for (const ch of wire) p.push(ch);
    expect(got).toEqual([
      ['content', '{"content":"a"}'],
      ['done', '{}'],
    ]);
  });
});
