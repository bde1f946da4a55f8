// The outline of the open file: its definitions or headings, indented by
// level; choosing one scrolls the text to its first line.
import { useEffect, useState } from 'preact/hooks';
import { fetchOutline, type OutlineSymbol } from './extras';
import type { FilesText } from './texts';

export function OutlineView({
  path,
  version,
  ft,
  onPick,
}: {
  path: string;
  version: number;
  ft: FilesText;
  onPick: (s: OutlineSymbol) => void;
}) {
  const [symbols, setSymbols] = useState<OutlineSymbol[] | null | undefined>(undefined);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    setError('');
    fetchOutline(path)
      .then((o) => live && setSymbols(o.symbols ?? null))
      .catch((e: Error) => live && setError(e.message));
    return () => {
      live = false;
    };
  }, [path, version]);
  return (
    <nav class="outline" aria-label={ft('outline')} data-testid="outline">
      {error && <p class="form-error">{error}</p>}
      {symbols === undefined && !error && <p class="muted">…</p>}
      {symbols !== undefined && (!symbols || symbols.length === 0) && <p class="muted">{ft('noOutline')}</p>}
      {symbols && symbols.length > 0 && (
        <ul>
          {symbols.map((s) => (
            <li key={`${s.line}:${s.name}`} style={{ paddingLeft: `${(s.level - 1) * 0.9}rem` }}>
              <button type="button" class="outline-item" onClick={() => onPick(s)} title={`${s.kind} · ${s.line}`}>
                <span class={`outline-kind kind-${s.kind}`}>{kindMark(s.kind)}</span>
                <span class="ellipsis">{s.name}</span>
                <span class="muted outline-line">{s.line}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </nav>
  );
}

function kindMark(kind: string): string {
  switch (kind) {
    case 'heading':
      return '#';
    case 'class':
    case 'struct':
      return 'C';
    case 'interface':
    case 'trait':
      return 'I';
    case 'type':
    case 'enum':
      return 'T';
    case 'method':
      return 'm';
    case 'function':
      return 'ƒ';
    case 'module':
    case 'namespace':
      return 'M';
    default:
      return '·';
  }
}
