// The shells open on the server (every browser's, every project's), so this
// browser can take one over or end one it no longer needs instead of leaving
// a shell behind for each device that ever opened the terminal.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../http';
import type { TermT } from './texts';

interface ShellInfo {
  id: string;
  cwd: string;
  running: boolean;
}

interface Status {
  enabled: boolean;
  sessions?: ShellInfo[] | null;
}

export interface ShellListProps {
  tt: TermT;
  // The shell this view shows, if any.
  current: string;
  onAttach: (id: string) => void;
  onNew: () => void;
}

export function ShellList({ tt, current, onAttach, onNew }: ShellListProps) {
  const [shells, setShells] = useState<ShellInfo[] | null>(null);
  const [error, setError] = useState('');
  const [closing, setClosing] = useState('');

  const load = async () => {
    try {
      const s = await call<Status>('GET', '/api/terminal/status');
      // The server lists them in no fixed order: the same order every time.
      setShells((s.sessions ?? []).filter((x) => x.running).sort((a, b) => a.cwd.localeCompare(b.cwd) || a.id.localeCompare(b.id)));
      setError('');
    } catch (e) {
      setError(tt('shellsFailed', { error: (e as Error).message }));
    }
  };
  useEffect(() => {
    void load();
  }, [current]);

  const close = async (id: string) => {
    setClosing(id);
    try {
      await call('POST', `/api/terminal/close?session=${encodeURIComponent(id)}`);
      setShells((old) => old?.filter((s) => s.id !== id) ?? old);
    } catch (e) {
      setError(tt('shellsFailed', { error: (e as Error).message }));
    } finally {
      setClosing('');
    }
  };

  return (
    <div class="term-shells" data-testid="shell-list">
      <div class="term-shells-head">
        <h2 class="grow">{tt('openShells')}</h2>
        <button type="button" class="button" onClick={onNew}>
          {tt('newShell')}
        </button>
      </div>
      {error && (
        <p class="term-shells-error" role="alert">
          {error}
        </p>
      )}
      {shells?.length === 0 && <p class="muted">{tt('noShells')}</p>}
      <ul class="term-shells-list">
        {shells?.map((s) => (
          <li key={s.id} class="term-shell" data-shell={s.id} aria-current={s.id === current ? 'true' : undefined}>
            <span class="grow term-shell-text">
              <span class="term-shell-cwd" title={s.cwd}>
                {s.cwd || '/'}
              </span>
              <span class="muted term-shell-id">
                {s.id.slice(0, 8)}
                {s.id === current ? ` · ${tt('thisShell')}` : ''}
              </span>
            </span>
            {s.id !== current && (
              <button type="button" class="button" aria-label={tt('attachShell', { cwd: s.cwd })} onClick={() => onAttach(s.id)}>
                {tt('attach')}
              </button>
            )}
            <button
              type="button"
              class="button danger"
              aria-label={tt('closeShell', { cwd: s.cwd })}
              disabled={closing === s.id}
              onClick={() => void close(s.id)}
            >
              {tt('close')}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
