import { beforeEach, describe, expect, it } from 'vitest';
import { MAX_DRAFTS, readDraft, saveDraft } from './drafts';

const store = new Map<string, string>();
globalThis.localStorage = {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
} as Storage;

describe('chat drafts', () => {
  beforeEach(() => store.clear());

  it('keeps one draft per session and drops it once emptied', () => {
    saveDraft('a', 'half a thought', ['src/x.ts']);
    saveDraft('b', 'other chat', []);
    expect(readDraft('a')).toMatchObject({ text: 'half a thought', files: ['src/x.ts'] });
    expect(readDraft('b')?.text).toBe('other chat');
    saveDraft('a', '', []);
    expect(readDraft('a')).toBeUndefined();
    expect(readDraft('b')?.text).toBe('other chat');
    expect(readDraft(undefined)).toBeUndefined();
  });

  it('lets the least recently touched drafts go past the limit', () => {
    for (let i = 0; i <= MAX_DRAFTS; i++) saveDraft(`s${i}`, `draft ${i}`, [], 1000 + i);
    expect(readDraft('s0')).toBeUndefined();
    expect(readDraft('s1')?.text).toBe('draft 1');
    expect(readDraft(`s${MAX_DRAFTS}`)?.text).toBe(`draft ${MAX_DRAFTS}`);
  });

  it.each(['not json', '[1,2]', '{"a":{"text":5}}'])('reads damaged storage %s as no draft', (raw) => {
    store.set('fernlathe-chat-drafts', raw);
    expect(readDraft('a')).toBeUndefined();
    saveDraft('b', 'fresh', []);
    expect(readDraft('b')?.text).toBe('fresh');
  });
});
