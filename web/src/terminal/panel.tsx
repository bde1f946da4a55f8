// The Terminal area. The view and xterm.js load only when it is opened.
import { useEffect, useState } from 'preact/hooks';
import type { ComponentType } from 'preact';
import type { Locale } from '../i18n';
import { termTexts } from './texts';
import type { TerminalViewProps } from './view';

let loaded: Promise<ComponentType<TerminalViewProps>> | undefined;

export function TerminalPanel(props: TerminalViewProps) {
  const [View, setView] = useState<ComponentType<TerminalViewProps> | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    loaded ??= import('./view').then((m) => m.TerminalView);
    loaded.then((v) => setView(() => v)).catch(() => {
      loaded = undefined;
      setFailed(true);
    });
  }, []);
  const tt = termTexts(props.locale as Locale);
  if (View) return <View {...props} />;
  return (
    <section class="panel" aria-busy={!failed}>
      <p class="muted term-loading">{failed ? tt('failed') : tt('loading')}</p>
    </section>
  );
}
