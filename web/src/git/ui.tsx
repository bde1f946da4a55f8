// Building blocks of the Git area: the diff view, the confirmation sheet,
// the status line and small badges.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Icon, type IconName } from '../icons';
import { parseDiff, sideBySide, type DiffLine } from './diff';
import type { GitT } from './texts';

const wideQuery = '(min-width: 1024px)';

// True on wide screens: side-by-side diffs and a list column beside the detail.
export function useWide(): boolean {
  const [wide, setWide] = useState(() => window.matchMedia(wideQuery).matches);
  useEffect(() => {
    const m = window.matchMedia(wideQuery);
    const on = () => setWide(m.matches);
    m.addEventListener('change', on);
    return () => m.removeEventListener('change', on);
  }, []);
  return wide;
}

export function Empty({ icon, title, body }: { icon: IconName; title: string; body?: string }) {
  return (
    <div class="empty-state git-empty">
      <div class="empty-icon">
        <Icon name={icon} size={32} />
      </div>
      <h2>{title}</h2>
      {body && <p>{body}</p>}
    </div>
  );
}

export function Badge({ kind = 'plain', children }: { kind?: 'plain' | 'accent' | 'warn' | 'danger' | 'tag'; children: ComponentChildren }) {
  return <span class={`git-badge git-badge-${kind}`}>{children}</span>;
}

export function Loading({ t }: { t: GitT }) {
  return (
    <p class="git-loading muted" aria-busy="true">
      {t('loading')}
    </p>
  );
}

export function ErrorLine({ text }: { text: string }) {
  return (
    <p class="git-error" role="alert">
      <Icon name="alert" size={18} />
      <span>{text}</span>
    </p>
  );
}

function num(n?: number) {
  return n === undefined ? '' : String(n);
}

function UnifiedRows({ lines }: { lines: DiffLine[] }) {
  return (
    <>
      {lines.map((l, i) =>
        l.kind === 'hunk' || l.kind === 'note' ? (
          <tr key={i} class={`d-${l.kind}`}>
            <td colSpan={3}>{l.text}</td>
          </tr>
        ) : (
          <tr key={i} class={`d-${l.kind}`}>
            <td class="d-no">{num(l.oldNo)}</td>
            <td class="d-no">{num(l.newNo)}</td>
            <td class="d-text">
              <span class="d-mark">{l.kind === 'add' ? '+' : l.kind === 'del' ? '-' : ' '}</span>
              {l.text}
            </td>
          </tr>
        ),
      )}
    </>
  );
}

function SplitRows({ lines }: { lines: DiffLine[] }) {
  return (
    <>
      {sideBySide(lines).map((r, i) =>
        r.hunk ? (
          <tr key={i} class={`d-${r.hunk.kind}`}>
            <td colSpan={4}>{r.hunk.text}</td>
          </tr>
        ) : (
          <tr key={i}>
            <td class={`d-no d-${r.left?.kind ?? 'none'}`}>{num(r.left?.oldNo)}</td>
            <td class={`d-text d-${r.left?.kind ?? 'none'}`}>{r.left?.text}</td>
            <td class={`d-no d-${r.right?.kind ?? 'none'}`}>{num(r.right?.newNo)}</td>
            <td class={`d-text d-${r.right?.kind ?? 'none'}`}>{r.right?.text}</td>
          </tr>
        ),
      )}
    </>
  );
}

// A diff text as git printed it, one block per file part; `labels` names the
// parts in order (the staged and the unstaged part of one file).
export function DiffView({ text, t, labels = [] }: { text: string; t: GitT; labels?: string[] }) {
  const wide = useWide();
  const files = parseDiff(text);
  if (!files.length) {
    const trimmed = text.trim();
    return trimmed ? <pre class="git-raw">{trimmed}</pre> : <p class="muted git-note">{t('noDiff')}</p>;
  }
  return (
    <div class="git-diffs" data-testid="diff" data-layout={wide ? 'split' : 'unified'}>
      {files.map((f, i) => (
        <section class="git-diff" key={i}>
          <header class="git-diff-head">
            {labels[i] && <Badge kind={labels[i] === t('staged') ? 'accent' : 'warn'}>{labels[i]}</Badge>}
            <span class="git-path">{f.path}</span>
          </header>
          {f.binary && !f.lines.some((l) => l.kind !== 'note') ? (
            <p class="muted git-note">{t('binary')}</p>
          ) : (
            <div class="git-diff-scroll">
              <table class={`git-diff-table ${wide ? 'split' : 'unified'}`}>
                {wide && (
                  <colgroup>
                    <col class="d-no-col" />
                    <col />
                    <col class="d-no-col" />
                    <col />
                  </colgroup>
                )}
                <tbody>{wide ? <SplitRows lines={f.lines} /> : <UnifiedRows lines={f.lines} />}</tbody>
              </table>
            </div>
          )}
        </section>
      ))}
    </div>
  );
}

export interface SheetAction {
  label: string;
  kind?: 'primary' | 'danger' | 'plain';
  run: () => void;
}

// A modal question with large buttons, anchored at the bottom on phones.
export function Sheet({
  title,
  body,
  note,
  items,
  actions,
  onClose,
}: {
  title: string;
  body: string;
  // A second paragraph and a list under it (file names), when there are any.
  note?: string;
  items?: string[];
  actions: SheetAction[];
  onClose: () => void;
}) {
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onClose]);
  return (
    <div class="git-sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="git-sheet" role="alertdialog" aria-modal="true" aria-labelledby="git-sheet-title" aria-describedby="git-sheet-body">
        <h2 id="git-sheet-title">{title}</h2>
        <p id="git-sheet-body">{body}</p>
        {note && <p class="git-sheet-note">{note}</p>}
        {!!items?.length && (
          <ul class="git-sheet-items" data-testid="sheet-items">
            {items.map((i) => (
              <li key={i} class="mono">
                {i}
              </li>
            ))}
          </ul>
        )}
        <div class="git-sheet-actions">
          {actions.map((a) => (
            <button key={a.label} type="button" class={`git-button ${a.kind ?? 'plain'}`} onClick={a.run}>
              {a.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

export function Toast({ text, onDone }: { text: string; onDone: () => void }) {
  useEffect(() => {
    const id = setTimeout(onDone, 4000);
    return () => clearTimeout(id);
  }, [text]);
  return (
    <div class="git-toast" role="status" aria-live="polite">
      {text}
    </div>
  );
}

export function shortSha(sha: string) {
  return sha.slice(0, 7);
}

// "3 hours ago" style dates, in the page's language.
export function relativeDate(iso: string, locale: string): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return iso;
  const secs = Math.round((then - Date.now()) / 1000);
  const fmt = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  const steps: [number, Intl.RelativeTimeFormatUnit][] = [
    [60, 'second'],
    [60, 'minute'],
    [24, 'hour'],
    [30, 'day'],
    [12, 'month'],
    [Infinity, 'year'],
  ];
  let v = secs;
  for (const [size, unit] of steps) {
    if (Math.abs(v) < size) return fmt.format(Math.round(v), unit);
    v /= size;
  }
  return iso;
}
