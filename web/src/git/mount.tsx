// The Git area is loaded on demand, so its code stays out of the first load.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { GitPanelProps } from './GitPanel';

let loaded: FunctionComponent<GitPanelProps> | undefined;

export function GitArea(props: GitPanelProps) {
  const [Panel, setPanel] = useState(() => loaded);
  useEffect(() => {
    if (Panel) return;
    import('./GitPanel').then((m) => {
      loaded = m.default;
      setPanel(() => m.default);
    });
  }, []);
  return Panel ? <Panel {...props} /> : <section class="panel" aria-busy="true" />;
}
