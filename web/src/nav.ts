// Navigation state lives in the URL query (the server only serves "/"), so a
// reload or the back button brings the user to the same place.

export const primaryAreas = ['chat', 'files', 'git', 'tasks'] as const;
export const moreAreas = ['terminal', 'search', 'ports', 'agents', 'settings'] as const;
export type Area = (typeof primaryAreas)[number] | (typeof moreAreas)[number] | 'more';

export interface NavState {
  area: Area;
}

const known = new Set<string>([...primaryAreas, ...moreAreas, 'more']);

export function parseNav(search: string): NavState {
  const q = new URLSearchParams(search);
  const tab = q.get('tab') ?? '';
  if (known.has(tab)) return { area: tab as Area };
  // The home-screen shortcut "/?action=new" opens the chat.
  return { area: 'chat' };
}

// Builds the query for a state, keeping parameters that other screens own.
export function navSearch(current: string, state: NavState): string {
  const q = new URLSearchParams(current);
  q.delete('action');
  if (state.area === 'chat') q.delete('tab');
  else q.set('tab', state.area);
  const s = q.toString();
  return s ? `?${s}` : '';
}

export function isMoreArea(area: Area): boolean {
  return area === 'more' || (moreAreas as readonly string[]).includes(area);
}

// Screens holding unsaved work register a check here; leaving the area
// (tab bar, rail, the More list) asks each first. A check returns false to
// stay.
const leaveChecks = new Set<() => boolean>();

export function guardLeaving(check: () => boolean): () => void {
  leaveChecks.add(check);
  return () => void leaveChecks.delete(check);
}

export function mayLeave(): boolean {
  for (const c of leaveChecks) if (!c()) return false;
  return true;
}
