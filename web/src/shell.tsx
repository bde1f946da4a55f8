import { useEffect, useState } from 'preact/hooks';
import { fetchProject, projectName, Unauthorized, type Project } from './api';
import type { Locale, TextKey, Translate } from './i18n';
import { Icon, Logo } from './icons';
import { isMoreArea, moreAreas, primaryAreas, type Area } from './nav';
import { Panel } from './panels';

export interface ShellProps {
  t: Translate;
  area: Area;
  go: (area: Area) => void;
  locale: Locale;
  setLocale: (choice: Locale | undefined) => void;
  online: boolean;
  onSignedOut: () => void;
}

function NavLink({ area, current, t, go, icon }: { area: Area; current: boolean; t: Translate; go: (a: Area) => void; icon: Area }) {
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
      <Icon name={icon === 'more' ? 'more' : icon} />
      <span>{t(area as TextKey)}</span>
    </a>
  );
}

export function Shell(props: ShellProps) {
  const { t, area, go, online, onSignedOut } = props;
  const [project, setProject] = useState<Project | undefined | null>(null);

  useEffect(() => {
    if (!online) return;
    fetchProject()
      .then(setProject)
      .catch((err) => {
        if (err instanceof Unauthorized) onSignedOut();
        else setProject(undefined);
      });
  }, [online]);

  const name = project?.path ? projectName(project.path) : project === null ? '' : t('noProject');

  return (
    <div class="shell">
      <header class="top-bar">
        <Logo size={28} />
        <div class="project" title={project?.path || undefined}>
          <Icon name="folder" size={20} class="muted" />
          <span class="project-text">
            <span class="project-label">{t('project')}</span>
            <span class="project-name" data-testid="project-name">
              {name}
            </span>
          </span>
        </div>
      </header>
      {!online && (
        <div class="offline-banner" role="status">
          <Icon name="offline" size={18} />
          {t('offline')}
        </div>
      )}
      <nav class="rail" aria-label={t('navigation')}>
        {[...primaryAreas, ...moreAreas].map((a) => (
          <NavLink key={a} area={a} icon={a} current={area === a} t={t} go={go} />
        ))}
      </nav>
      <main class="content">
        <Panel {...props} />
      </main>
      <nav class="tab-bar" aria-label={t('navigation')}>
        {primaryAreas.map((a) => (
          <NavLink key={a} area={a} icon={a} current={area === a} t={t} go={go} />
        ))}
        <NavLink area="more" icon="more" current={isMoreArea(area)} t={t} go={go} />
      </nav>
    </div>
  );
}
