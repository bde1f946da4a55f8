import { useEffect, useState } from 'preact/hooks';
import { fetchHealth, type Health } from './api';
import { currentLocaleCookie, pickLocale, type Locale, type TextKey, type Translate } from './i18n';
import { Icon, type IconName } from './icons';
import { FilesPanel } from './files/FilesPanel';
import { moreAreas, type Area } from './nav';
import { GitArea } from './git/mount';
import { AgentsPanel } from './agents/AgentsPanel';
import { TerminalPanel } from './terminal/panel';
import { PortsPanel } from './ports/ports';
import { ChatArea } from './chat/mount';
import { TasksArea } from './tasks/mount';

function EmptyState({ icon, title, body }: { icon: IconName; title: string; body: string }) {
  return (
    <div class="empty-state">
      <div class="empty-icon">
        <Icon name={icon} size={32} />
      </div>
      <h2>{title}</h2>
      <p>{body}</p>
    </div>
  );
}

const described: Partial<Record<Area, { icon: IconName; title: TextKey; body: TextKey }>> = {
  chat: { icon: 'chat', title: 'chatTitle', body: 'chatBody' },
  files: { icon: 'files', title: 'filesTitle', body: 'filesBody' },
  git: { icon: 'git', title: 'gitTitle', body: 'gitBody' },
  terminal: { icon: 'terminal', title: 'terminalTitle', body: 'terminalBody' },
  search: { icon: 'search', title: 'searchTitle', body: 'searchBody' },
  ports: { icon: 'ports', title: 'portsTitle', body: 'portsBody' },
};

export interface PanelProps {
  area: Area;
  t: Translate;
  go: (area: Area) => void;
  locale: Locale;
  setLocale: (choice: Locale | undefined) => void;
  online: boolean;
}

export function Panel(props: PanelProps) {
  const { area, t } = props;
  if (area === 'more') return <MorePanel {...props} />;
  if (area === 'settings') return <SettingsPanel {...props} />;
  if (area === 'git') return <GitArea locale={props.locale} online={props.online} />;
  if (area === 'agents') return <AgentsPanel locale={props.locale} online={props.online} />;
  if (area === 'chat') return <ChatArea locale={props.locale} online={props.online} />;
  if (area === 'files') return <FilesPanel locale={props.locale} title={t('files')} />;
  if (area === 'terminal') return <TerminalPanel locale={props.locale} onBack={() => props.go('more')} />;
  if (area === 'ports') return <PortsPanel locale={props.locale} />;
  if (area === 'tasks')
    return (
      <TasksArea
        locale={props.locale}
        online={props.online}
        openChat={(sessionId) => {
          // The chat opens the session it finds under its storage key.
          sessionStorage.setItem('fernlathe-chat-session', sessionId);
          props.go('chat');
        }}
      />
    );
  const d = described[area]!;
  return (
    <section class="panel" aria-labelledby="panel-title">
      <h1 id="panel-title" class="panel-title">
        {t(area as TextKey)}
      </h1>
      <EmptyState icon={d.icon} title={t(d.title)} body={t(d.body)} />
    </section>
  );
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
