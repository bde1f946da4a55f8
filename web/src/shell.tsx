import { ProjectPicker } from './files/project';
import type { Locale, TextKey, Translate } from './i18n';
import { Icon, Logo } from './icons';
import { isMoreArea, moreAreas, primaryAreas, type Area } from './nav';
import { Panel } from './panels';
import { useTasksUnread } from './tasks/mount';

export interface ShellProps {
  t: Translate;
  area: Area;
  go: (area: Area) => void;
  locale: Locale;
  setLocale: (choice: Locale | undefined) => void;
  online: boolean;
  reachable: boolean;
  onSignedOut: () => void;
}

// What the connection is doing, in plain words, while it is not right.
export function ConnectionBanner({ t, online, reachable }: { t: Translate; online: boolean; reachable: boolean }) {
  if (online && reachable) return null;
  return (
    <div class="offline-banner" role="status" data-testid="connection-banner">
      <Icon name="offline" size={18} />
      {online ? t('unreachable') : t('offline')}
    </div>
  );
}

function NavLink({
  area,
  current,
  t,
  go,
  icon,
  mark,
}: {
  area: Area;
  current: boolean;
  t: Translate;
  go: (a: Area) => void;
  icon: Area;
  mark?: boolean;
}) {
  return (
    <a
      class="nav-item"
      href={area === 'chat' ? '?' : `?tab=${area}`}
      aria-current={current ? 'page' : undefined}
      onClick={(e) => {
        e.preventDefault();
        go(area);
      }}
    >
      <span class="nav-icon">
        <Icon name={icon === 'more' ? 'more' : icon} />
        {mark && <span class="nav-mark" data-testid={`unread-${area}`} />}
      </span>
      <span>{t(area as TextKey)}</span>
    </a>
  );
}

export function Shell(props: ShellProps) {
  const { t, area, go, online, onSignedOut } = props;
  const tasksUnread = useTasksUnread(online);

  return (
    <div class="shell">
      <header class="top-bar">
        <Logo size={28} />
        <ProjectPicker
          locale={props.locale}
          online={online && props.reachable}
          onSignedOut={onSignedOut}
          noProjectText={t('noProject')}
          label={t('project')}
        />
      </header>
      <ConnectionBanner t={t} online={online} reachable={props.reachable} />
      <nav class="rail" aria-label={t('navigation')}>
        {[...primaryAreas, ...moreAreas].map((a) => (
          <NavLink key={a} area={a} icon={a} current={area === a} t={t} go={go} mark={a === 'tasks' && tasksUnread} />
        ))}
      </nav>
      <main class="content">
        <Panel {...props} online={online && props.reachable} />
      </main>
      <nav class="tab-bar" aria-label={t('navigation')}>
        {primaryAreas.map((a) => (
          <NavLink key={a} area={a} icon={a} current={area === a} t={t} go={go} mark={a === 'tasks' && tasksUnread} />
        ))}
        <NavLink area="more" icon="more" current={isMoreArea(area)} t={t} go={go} />
      </nav>
    </div>
  );
}
