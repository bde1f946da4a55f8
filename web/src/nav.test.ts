import { describe, expect, it } from 'vitest';
import { isMoreArea, navSearch, parseNav } from './nav';

describe('navigation state in the URL query', () => {
  it.each([
    ['', 'chat'],
    ['?tab=files', 'files'],
    ['?tab=settings', 'settings'],
    ['?tab=unknown', 'chat'],
    ['?action=new', 'chat'],
  ])('%s opens %s', (search, area) => expect(parseNav(search).area).toBe(area));

  it('round-trips every area and keeps foreign parameters', () => {
    for (const area of ['chat', 'files', 'git', 'tasks', 'more', 'terminal', 'search', 'ports', 'settings'] as const) {
      const search = navSearch('?session=42', { area });
      expect(parseNav(search).area).toBe(area);
      expect(new URLSearchParams(search).get('session')).toBe('42');
    }
  });

  it('drops the one-shot shortcut action and keeps chat at a clean URL', () => {
    expect(navSearch('?action=new', { area: 'chat' })).toBe('');
    expect(navSearch('?tab=git', { area: 'chat' })).toBe('');
  });

  it('marks the areas reached through More', () => {
    expect(isMoreArea('terminal')).toBe(true);
    expect(isMoreArea('more')).toBe(true);
    expect(isMoreArea('git')).toBe(false);
  });
});
