// Choosing files or folders of the project to send with a message; the paths
// are relative to the project, as the chat request takes them.
import { useEffect, useState } from 'preact/hooks';
import { filesApi, joinRel, type DirEntry } from '../files/api';
import { Icon } from '../icons';
import type { ChatT } from './texts';

export function AttachSheet({
  t,
  chosen,
  onClose,
  onChoose,
}: {
  t: ChatT;
  chosen: string[];
  onClose: () => void;
  onChoose: (paths: string[]) => void;
}) {
  const [dir, setDir] = useState('');
  const [items, setItems] = useState<DirEntry[] | null>(null);
  const [picked, setPicked] = useState<string[]>(chosen);
  const [error, setError] = useState('');

  useEffect(() => {
    setItems(null);
    filesApi
      .list(dir)
      .then((l) => setItems(l.items ?? []))
      .catch((e: Error) => setError(e.message));
  }, [dir]);

  const toggle = (p: string) => setPicked(picked.includes(p) ? picked.filter((x) => x !== p) : [...picked, p]);
  const up = dir.includes('/') ? dir.slice(0, dir.lastIndexOf('/')) : '';

  return (
    <div class="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="sheet" role="dialog" aria-modal="true" aria-labelledby="attach-title">
        <div class="sheet-head">
          <h2 id="attach-title">{t('attachTitle')}</h2>
          <button type="button" class="icon-button" aria-label={t('close')} onClick={onClose}>
            <Icon name="close" size={20} />
          </button>
        </div>
        <div class="picker-path">
          <button type="button" class="chip" disabled={!dir} onClick={() => setDir(up)}>
            <Icon name="up" size={18} /> {t('up')}
          </button>
          <code class="ellipsis grow">/{dir}</code>
        </div>
        {error && <p class="form-error">{error}</p>}
        <ul class="list sheet-list">
          {items === null && <li class="list-row muted">…</li>}
          {items?.map((it) => {
            const p = joinRel(dir, it.name);
            return (
              <li key={it.name} class="attach-row">
                <label class="list-row grow">
                  <input type="checkbox" checked={picked.includes(p)} onChange={() => toggle(p)} />
                  <Icon name={it.type === 'dir' ? 'folder' : 'file'} size={18} />
                  <span class="grow ellipsis">{it.name}</span>
                </label>
                {it.type === 'dir' && (
                  <button type="button" class="icon-button" aria-label={it.name} onClick={() => setDir(p)}>
                    <Icon name="chevron" size={20} />
                  </button>
                )}
              </li>
            );
          })}
        </ul>
        <div class="sheet-actions">
          <button type="button" class="primary small" disabled={!picked.length} onClick={() => onChoose(picked)}>
            {t('useSelection', { n: picked.length })}
          </button>
        </div>
      </div>
    </div>
  );
}
