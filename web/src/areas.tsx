// The areas of the client, one row each: the tab's id, icon and label, and
// how its screen is loaded. A new area is one folder and one row here.
import type { ComponentType } from 'preact';
import { AgentsPanel } from './agents/AgentsPanel';
import { openChatAt } from './chat/open';
import { FilesPanel } from './files/FilesPanel';
import type { Locale, TextKey, Translate } from './i18n';
import type { IconName } from './icons';
import { lazyArea } from './lazy';
import type { Area } from './nav';
import { PortsPanel } from './ports/ports';
import { TerminalPanel } from './terminal/panel';

// What every area's screen is given by the shell.
export interface AreaProps {
  t: Translate;
  locale: Locale;
  online: boolean;
  go: (area: Area) => void;
  setLocale?: (choice: Locale | undefined) => void;
}

export interface AreaEntry {
  id: Area;
  icon: IconName;
  label: TextKey;
  load: () => Promise<ComponentType<AreaProps>>;
}

const ready = (c: ComponentType<AreaProps>) => () => Promise.resolve(c);

export const areas: AreaEntry[] = [
  {
    id: 'chat',
    icon: 'chat',
    label: 'chat',
    load: () =>
      import('./chat/ChatPanel').then(
        (m) => (p: AreaProps) => <m.default locale={p.locale} online={p.online} openSearch={() => p.go('search')} />,
      ),
  },
  { id: 'files', icon: 'files', label: 'files', load: ready((p) => <FilesPanel locale={p.locale} title={p.t('files')} />) },
  {
    id: 'git',
    icon: 'git',
    label: 'git',
    load: () => import('./git/GitPanel').then((m) => (p: AreaProps) => <m.default locale={p.locale} online={p.online} />),
  },
  {
    id: 'tasks',
    icon: 'tasks',
    label: 'tasks',
    load: () =>
      import('./tasks/TasksPanel').then(
        (m) => (p: AreaProps) =>
          <m.TasksPanel locale={p.locale} online={p.online} openChat={(sid) => m.openChatSession(sid, () => p.go('chat'))} />,
      ),
  },
  {
    id: 'terminal',
    icon: 'terminal',
    label: 'terminal',
    load: ready((p) => <TerminalPanel locale={p.locale} onBack={() => p.go('more')} />),
  },
  {
    id: 'search',
    icon: 'search',
    label: 'search',
    load: () =>
      import('./search/SearchPanel').then(
        (m) => (p: AreaProps) =>
          <m.SearchPanel locale={p.locale} online={p.online} openHit={(sid, mid) => openChatAt(sid, mid, () => p.go('chat'))} />,
      ),
  },
  { id: 'ports', icon: 'ports', label: 'ports', load: ready((p) => <PortsPanel locale={p.locale} />) },
  { id: 'agents', icon: 'agents', label: 'agents', load: ready((p) => <AgentsPanel locale={p.locale} online={p.online} />) },
  {
    id: 'settings',
    icon: 'settings',
    label: 'settings',
    load: () => import('./settings/SettingsPanel').then((m) => (p: AreaProps) => <m.SettingsPanel {...p} />),
  },
];

// Starts loading the first screen's code while the session is checked, so
// a reload (in the middle of a streamed answer, say) shows it sooner.
export function preloadArea(area: Area): void {
  void areas
    .find((a) => a.id === area)
    ?.load()
    .catch(() => {});
}

// One mounted component per area, so its code is loaded once.
const mounted = new Map<Area, ComponentType<AreaProps>>();

export function AreaScreen(props: AreaProps & { area: Area }) {
  const entry = areas.find((a) => a.id === props.area);
  if (!entry) return null;
  let Screen = mounted.get(entry.id);
  if (!Screen) {
    Screen = lazyArea(entry.load);
    mounted.set(entry.id, Screen);
  }
  return <Screen {...props} />;
}
