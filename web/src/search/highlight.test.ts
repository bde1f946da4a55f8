import { describe, expect, it } from 'vitest';
import { excerpt, queryTerms } from './highlight';

const marked = (text: string, q: string) =>
  excerpt(text, q)
    .filter((p) => p.mark)
    .map((p) => p.text);

describe('search excerpt', () => {
  it.each([
    ['English words, any case', 'The Deploy pipeline broke', 'deploy pipeline', ['Deploy', 'pipeline']],
    ['Chinese phrase inside a sentence', '我们在北京大学学习自然语言处理', '自然语言', ['自然语言']],
    ['Chinese pieces of a longer query', '北京的大学很多', '北京大学', ['北京', '大学']],
    ['punctuation in the query is no term', 'say "hi" now', '"hi" (', ['hi']],
    ['no match marks nothing', 'nothing here', 'absent', []],
  ])('%s', (_name, text, q, want) => {
    expect(marked(text, q)).toEqual(want);
  });

  it('cuts a long text around the first match', () => {
    const text = 'a'.repeat(1000) + ' needle ' + 'b'.repeat(1000);
    const pieces = excerpt(text, 'needle', 50);
    expect(pieces[0]!.text).toBe('… ');
    expect(pieces[pieces.length - 1]!.text).toBe(' …');
    expect(pieces.some((p) => p.mark && p.text === 'needle')).toBe(true);
  });

  it('keeps the whole word before its pieces', () => {
    expect(queryTerms('自然语言')[0]).toBe('自然语言');
  });
});
