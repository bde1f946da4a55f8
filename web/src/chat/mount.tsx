// The chat is loaded on demand, so its code stays out of the shell's chunk.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { ChatPanelProps } from './ChatPanel';

let loaded: FunctionComponent<ChatPanelProps> | undefined;

export function ChatArea(props: ChatPanelProps) {
  const [Panel, setPanel] = useState(() => loaded);
  useEffect(() => {
    if (Panel) return;
    import('./ChatPanel').then((m) => {
      loaded = m.default;
      setPanel(() => m.default);
    });
  }, []);
  return Panel ? <Panel {...props} /> : <section class="panel" aria-busy="true" />;
}
