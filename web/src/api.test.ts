import { describe, expect, it } from 'vitest';
import { projectName } from './api';

describe('projectName', () => {
  it.each([
    ['/home/dev/projects/fernlathe', 'fernlathe'],
    ['/home/dev/projects/fernlathe/', 'fernlathe'],
    ['C:\\Users\\dev\\app', 'app'],
    ['/', '/'],
    ['', ''],
  ])('%s -> %s', (path, want) => expect(projectName(path)).toBe(want));
});
