// The matched excerpt of a hit: a window of the chunk around the first
// place a query term occurs, cut into plain and marked pieces.

export interface Piece {
  text: string;
  mark: boolean;
}

const HAN = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]/;

// The query's terms: its words, and for Chinese, Japanese or Korean runs
// also their two-character pieces (a segmented search finds those too).
export function queryTerms(q: string): string[] {
  const words = q
    .toLowerCase()
    .split(/[\s\p{P}\p{S}]+/u)
    .filter((w) => w.length > 0);
  const out = new Set<string>();
  for (const w of words) {
    out.add(w);
    const chars = [...w];
    if (chars.length > 2 && chars.every((c) => HAN.test(c)))
      for (let i = 0; i + 2 <= chars.length; i++) out.add(chars.slice(i, i + 2).join(''));
  }
  // Longest first, so a whole word is marked rather than its pieces.
  return [...out].sort((a, b) => b.length - a.length);
}

export function excerpt(text: string, q: string, radius = 140): Piece[] {
  const terms = queryTerms(q);
  const lower = text.toLowerCase();
  let first = -1;
  for (const t of terms) {
    const at = lower.indexOf(t);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  let from = 0;
  let to = text.length;
  if (text.length > radius * 2) {
    from = Math.max(0, (first < 0 ? 0 : first) - radius);
    to = Math.min(text.length, from + radius * 2);
  }
  const window = text.slice(from, to);
  const pieces = mark(window, terms);
  if (from > 0) pieces.unshift({ text: '… ', mark: false });
  if (to < text.length) pieces.push({ text: ' …', mark: false });
  return pieces;
}

function mark(text: string, terms: string[]): Piece[] {
  const lower = text.toLowerCase();
  const marked = new Array<boolean>(text.length).fill(false);
  for (const t of terms) {
    if (!t) continue;
    for (let at = lower.indexOf(t); at >= 0; at = lower.indexOf(t, at + t.length))
      for (let i = at; i < at + t.length; i++) marked[i] = true;
  }
  const out: Piece[] = [];
  for (let i = 0; i < text.length; ) {
    let j = i;
    while (j < text.length && marked[j] === marked[i]) j++;
    out.push({ text: text.slice(i, j), mark: marked[i]! });
    i = j;
  }
  return out;
}
