import { describe, expect, it } from 'vitest';
import { parseDiff, sideBySide } from './diff';

const staged = `diff --git a/f.txt b/f.txt
index 5626abf..0f3c1b8 100644
--- a/f.txt
+++ b/f.txt
@@ -1,3 +1,3 @@
 one
-two
+TWO
 three
`;

const show = `commit 0123456789abcdef0123456789abcdef01234567
Author: Ada <ada@example.com>

    subject

diff --git a/new file.txt b/new file.txt
new file mode 100644
--- /dev/null
+++ b/new file.txt
@@ -0,0 +1,2 @@
+a
+b
\\ No newline at end of file
diff --git a/img.png b/img.png
Binary files a/img.png and b/img.png differ
`;

describe('parseDiff', () => {
  it('numbers the lines of a hunk on both sides', () => {
    const [f] = parseDiff(staged);
    expect(f.path).toBe('f.txt');
    expect(f.lines.map((l) => [l.kind, l.text, l.oldNo, l.newNo])).toEqual([
      ['hunk', '@@ -1,3 +1,3 @@', undefined, undefined],
      ['ctx', 'one', 1, 1],
      ['del', 'two', 2, undefined],
      ['add', 'TWO', undefined, 2],
      ['ctx', 'three', 3, 3],
    ]);
  });

  it('drops the commit header, keeps notes, marks binary files', () => {
    const files = parseDiff(show);
    expect(files.map((f) => f.path)).toEqual(['new file.txt', 'img.png']);
    expect(files[0].lines.filter((l) => l.kind === 'add').map((l) => l.newNo)).toEqual([1, 2]);
    expect(files[0].lines[files[0].lines.length - 1].kind).toBe('note');
    expect(files[1].binary).toBe(true);
  });

  it('reads a staged and an unstaged diff of one file as two parts', () => {
    expect(parseDiff(staged + '\n' + staged).length).toBe(2);
  });

  it('reads combined diffs of merges', () => {
    const [f] = parseDiff('diff --cc a.txt\nindex 1,2..3\n@@@ -1,1 -1,1 +1,2 @@@\n  same\n++both\n');
    expect(f.path).toBe('a.txt');
    expect(f.lines.map((l) => l.kind)).toEqual(['hunk', 'ctx', 'add']);
  });

  it('gives nothing for text without a diff', () => {
    expect(parseDiff('fatal: bad revision')).toEqual([]);
    expect(parseDiff('')).toEqual([]);
  });
});

describe('sideBySide', () => {
  it('pairs removed with added lines and keeps context on both sides', () => {
    const [f] = parseDiff(staged);
    const rows = sideBySide(f.lines);
    expect(rows.map((r) => [r.hunk?.text, r.left?.text, r.right?.text])).toEqual([
      ['@@ -1,3 +1,3 @@', undefined, undefined],
      [undefined, 'one', 'one'],
      [undefined, 'two', 'TWO'],
      [undefined, 'three', 'three'],
    ]);
  });

  it('leaves a side empty when one run is longer', () => {
    const rows = sideBySide([
      { kind: 'del', text: 'a', oldNo: 1 },
      { kind: 'del', text: 'b', oldNo: 2 },
      { kind: 'add', text: 'c', newNo: 1 },
    ]);
    expect(rows.map((r) => [r.left?.text, r.right?.text])).toEqual([
      ['a', 'c'],
      ['b', undefined],
    ]);
  });
});
