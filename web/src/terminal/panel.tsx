// The Terminal area. The view and xterm.js load only when it is opened.
import type { Locale } from '../i18n';
import { lazyArea } from '../lazy';
import { termTexts } from './texts';
import type { TerminalViewProps } from './view';

export const TerminalPanel = lazyArea<TerminalViewProps>(
  () => import('./view').then((m) => m.TerminalView),
  (props, failed) => {
    const tt = termTexts(props.locale as Locale);
    return (
      <section class="panel" aria-busy={!failed}>
        <p class="muted term-loading">{failed ? tt('reconnecting') : tt('loading')}</p>
      </section>
    );
  },
);
