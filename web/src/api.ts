// Calls to the server used by the shell. Every call is same-origin and carries
// the session cookie the login set.
import { unauthorized } from './http';

export type LoginResult =
  | { kind: 'ok' }
  | { kind: 'wrong-password' }
  | { kind: 'too-many-attempts' }
  | { kind: 'failed'; status: number }
  | { kind: 'unreachable' };

export async function login(password: string): Promise<LoginResult> {
  let res: Response;
  try {
    res = await fetch('/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password }),
      credentials: 'same-origin',
    });
  } catch {
    return { kind: 'unreachable' };
  }
  if (res.status === 200) {
    rememberSignIn();
    return { kind: 'ok' };
  }
  if (res.status === 401) return { kind: 'wrong-password' };
  if (res.status === 429) return { kind: 'too-many-attempts' };
  return { kind: 'failed', status: res.status };
}

export type AuthState = 'signed-in' | 'signed-out' | 'unreachable';

// The session cookie cannot be read by scripts, and every browser logs the
// 401 of asking the server without one as an error. So a login leaves a note
// here that lasts as long as the cookie (7 days), and a visit without the
// note shows the login form at once. The server's own machine may be let in
// without a password, so a page opened there always asks.
const signInNote = 'fernlathe.signedInUntil';
const sessionMs = 7 * 24 * 3600 * 1000;

export function rememberSignIn(now = Date.now()): void {
  try {
    localStorage.setItem(signInNote, String(now + sessionMs));
  } catch {
    // storage refused (private mode): every visit asks the server
  }
}

export function forgetSignIn(): void {
  try {
    localStorage.removeItem(signInNote);
  } catch {
    // nothing stored
  }
}

export function shouldAskServer(host: string, now = Date.now()): boolean {
  if (host === 'localhost' || host === '127.0.0.1' || host === '[::1]') return true;
  let until = 0;
  try {
    until = Number(localStorage.getItem(signInNote) ?? 0);
  } catch {
    return true;
  }
  return until > now;
}

export async function checkAuth(): Promise<AuthState> {
  if (!shouldAskServer(location.hostname)) return 'signed-out';
  return askSession();
}

// What the server says of this browser's session. Asked without the shared
// client, whose 401 path would sign the user out before the caller decides.
export async function askSession(): Promise<AuthState> {
  try {
    const res = await fetch('/api/me', { credentials: 'same-origin', cache: 'no-store' });
    if (res.ok) return 'signed-in';
    return res.status === 401 ? 'signed-out' : 'unreachable';
  } catch {
    return 'unreachable';
  }
}

export interface Health {
  app: string;
  version: string;
}

export async function fetchHealth(): Promise<Health | undefined> {
  try {
    const res = await fetch('/api/health', { cache: 'no-store' });
    if (!res.ok) return undefined;
    return (await res.json()) as Health;
  } catch {
    return undefined;
  }
}

export interface Project {
  path: string;
  homeDir: string;
}

export { Unauthorized } from './http';

export async function fetchProject(): Promise<Project | undefined> {
  const res = await fetch('/api/project', { credentials: 'same-origin' });
  if (res.status === 401) throw unauthorized();
  if (!res.ok) return undefined;
  const body = (await res.json()) as Partial<Project>;
  return { path: body.path ?? '', homeDir: body.homeDir ?? '' };
}

// Last path segment, for the top bar; the full path is shown as its title.
export function projectName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return (i >= 0 ? trimmed.slice(i + 1) : trimmed) || path;
}
