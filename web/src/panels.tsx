import type { Locale, Translate } from './i18n';
import { AreaScreen } from './areas';
import { Icon } from './icons';
import { moreAreas, type Area } from './nav';

export interface PanelProps {
  area: Area;
  t: Translate;
  go: (area: Area) => void;
  locale: Locale;
  setLocale: (choice: Locale | undefined) => void;
  online: boolean;
}

// The shell's own screen (the more list), else the area's.
export function Panel(props: PanelProps) {
  if (props.area === 'more') return <MorePanel {...props} />;
  return <AreaScreen {...props} />;
}

function MorePanel({ t, go }: PanelProps) {
  return (
    <section class="panel" aria-labelledby="panel-title">
      <h1 id="panel-title" class="panel-title">
        {t('moreTitle')}
      </h1>
      <ul class="list">
        {moreAreas.map((a) => (
          <li key={a}>
            <a
              class="list-row"
              href={`?tab=${a}`}
              onClick={(e) => {
                e.preventDefault();
                go(a);
              }}
            >
              <Icon name={a} />
              <span class="grow">{t(a)}</span>
              <Icon name="chevron" size={20} class="muted" />
            </a>
          </li>
        ))}
      </ul>
    </section>
  );
}
