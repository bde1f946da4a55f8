// Unified diff text (as git prints it) into files, hunks and lines, and the
// pairing of removed and added lines for the side-by-side view.

export type LineKind = 'add' | 'del' | 'ctx' | 'hunk' | 'note';

export interface DiffLine {
  kind: LineKind;
  text: string;
  oldNo?: number;
  newNo?: number;
}

export interface FileDiff {
  path: string;
  binary: boolean;
  lines: DiffLine[];
}

const hunkHeader = /^@@+ -(\d+)(?:,\d+)? (?:-\d+(?:,\d+)? )*\+(\d+)(?:,\d+)? @@+/;

function pathOf(header: string): string {
  // "diff --git a/x b/x" or "diff --cc x"
  const cc = /^diff --(?:cc|combined) (.+)$/.exec(header);
  if (cc) return cc[1];
  const m = /^diff --git "?a\/(.+?)"? "?b\/(.+?)"?$/.exec(header);
  return m ? m[2] : header.replace(/^diff --git /, '');
}

// Splits a diff text into its files. Text before the first "diff" line (the
// commit header of "git show") is dropped; lines inside a file that are
// neither hunk headers nor hunk lines (index, mode, rename) are skipped,
// except the notes git writes for binary files and missing end-of-line.
export function parseDiff(text: string): FileDiff[] {
  const files: FileDiff[] = [];
  let cur: FileDiff | undefined;
  let oldNo = 0;
  let newNo = 0;
  let inHunk = false;
  let combined = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('diff --git ') || line.startsWith('diff --cc ') || line.startsWith('diff --combined ')) {
      cur = { path: pathOf(line), binary: false, lines: [] };
      files.push(cur);
      inHunk = false;
      combined = !line.startsWith('diff --git ');
      continue;
    }
    if (!cur) continue;
    const h = hunkHeader.exec(line);
    if (h) {
      oldNo = Number(h[1]);
      newNo = Number(h[2]);
      inHunk = true;
      cur.lines.push({ kind: 'hunk', text: line });
      continue;
    }
    if (!inHunk) {
      if (line.startsWith('Binary files ')) {
        cur.binary = true;
        cur.lines.push({ kind: 'note', text: line });
      }
      continue;
    }
    if (line.startsWith('\\')) {
      cur.lines.push({ kind: 'note', text: line });
      continue;
    }
    // A combined diff has one marker column per parent.
    const markers = combined ? line.slice(0, 2) : line.slice(0, 1);
    const body = combined ? line.slice(2) : line.slice(1);
    if (markers.includes('+')) cur.lines.push({ kind: 'add', text: body, newNo: newNo++ });
    else if (markers.includes('-')) cur.lines.push({ kind: 'del', text: body, oldNo: oldNo++ });
    else if (line === '') inHunk = false;
    else cur.lines.push({ kind: 'ctx', text: body, oldNo: oldNo++, newNo: newNo++ });
  }
  return files;
}

export interface SideRow {
  left?: DiffLine;
  right?: DiffLine;
  hunk?: DiffLine; // a row that spans both sides
}

// Rows of the side-by-side view: context on both sides, each run of removed
// lines paired with the run of added lines that follows it.
export function sideBySide(lines: DiffLine[]): SideRow[] {
  const rows: SideRow[] = [];
  let dels: DiffLine[] = [];
  let adds: DiffLine[] = [];
  const flush = () => {
    for (let i = 0; i < Math.max(dels.length, adds.length); i++) rows.push({ left: dels[i], right: adds[i] });
    dels = [];
    adds = [];
  };
  for (const l of lines) {
    if (l.kind === 'del') {
      if (adds.length) flush();
      dels.push(l);
    } else if (l.kind === 'add') {
      adds.push(l);
    } else {
      flush();
      if (l.kind === 'ctx') rows.push({ left: l, right: l });
      else rows.push({ hunk: l });
    }
  }
  flush();
  return rows;
}
