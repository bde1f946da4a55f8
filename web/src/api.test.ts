import { describe, expect, it } from 'vitest';
import { forgetSignIn, projectName, rememberSignIn, shouldAskServer } from './api';
import { errorOf, onSignedOut, Unauthorized } from './http';

describe('projectName', () => {
  it.each([
    ['/home/dev/projects/fernlathe', 'fernlathe'],
    ['/home/dev/projects/fernlathe/', 'fernlathe'],
    ['C:\\Users\\dev\\app', 'app'],
    ['/', '/'],
    ['', ''],
  ])('%s -> %s', (path, want) => expect(projectName(path)).toBe(want));
});

describe('whether a visit asks the server for its session', () => {
  const store = new Map<string, string>();
  globalThis.localStorage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  } as Storage;
  const day = 24 * 3600 * 1000;

  it.each(['localhost', '127.0.0.1', '[::1]'])('always from the server machine (%s)', (host) => {
    store.clear();
    expect(shouldAskServer(host)).toBe(true);
  });

  it('elsewhere only within a week of a login, and not after a sign-out', () => {
    store.clear();
    const t0 = 1_700_000_000_000;
    expect(shouldAskServer('box.lan', t0)).toBe(false);
    rememberSignIn(t0);
    expect(shouldAskServer('box.lan', t0 + 6 * day)).toBe(true);
    expect(shouldAskServer('box.lan', t0 + 8 * day)).toBe(false);
    forgetSignIn();
    expect(shouldAskServer('box.lan', t0 + day)).toBe(false);
  });
});

describe('what a 401 means', () => {
  it.each([
    ['an expired session', { error: 'unauthorized', msgKey: 'unauthorized' }, true],
    ['an empty body', null, true],
    ['a wrong current password', { error: 'wrong_password', message: 'current password is incorrect', field: 'current_password' }, false],
  ])('%s signs out: %s', (_what, body, signsOut) => {
    let signedOut = 0;
    onSignedOut(() => signedOut++);
    const e = errorOf(401, body);
    onSignedOut(undefined);
    expect(signedOut).toBe(signsOut ? 1 : 0);
    expect(e instanceof Unauthorized).toBe(signsOut);
    expect(e.status).toBe(401);
  });
});
