import { useEffect, useState } from 'preact/hooks';
import { fetchHealth, type Health } from './api';
import { currentLocaleCookie, pickLocale, type Locale, type Translate } from './i18n';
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

// The shell's own screens (the more list and the settings), else the area's.
export function Panel(props: PanelProps) {
  if (props.area === 'more') return <MorePanel {...props} />;
  if (props.area === 'settings') return <SettingsPanel {...props} />;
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

function SettingsPanel({ t, setLocale, online }: PanelProps) {
  const [health, setHealth] = useState<Health | undefined | null>(null);
  useEffect(() => {
    if (online) fetchHealth().then(setHealth);
  }, [online]);
  const cookie = currentLocaleCookie();
  const choice = cookie ? pickLocale(cookie, []) : 'auto';

  return (
    <section class="panel" aria-labelledby="panel-title">
      <h1 id="panel-title" class="panel-title">
        {t('settingsTitle')}
      </h1>
      <div class="group">
        <label class="list-row" for="language">
          <span class="grow">{t('language')}</span>
          <select
            id="language"
            value={choice}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setLocale(v === 'en' || v === 'zh' ? v : undefined);
            }}
          >
            <option value="auto">{t('languageAuto')}</option>
            <option value="en">English</option>
            <option value="zh">中文</option>
          </select>
        </label>
      </div>
      <div class="group">
        <div class="list-row">
          <span class="grow">{t('serverApp')}</span>
          <span class="muted">{health === null ? t('loading') : (health?.app ?? t('unknown'))}</span>
        </div>
        <div class="list-row">
          <span class="grow">{t('serverVersion')}</span>
          <span class="muted" data-testid="server-version">
            {health === null ? t('loading') : (health?.version ?? t('unknown'))}
          </span>
        </div>
      </div>
    </section>
  );
}
