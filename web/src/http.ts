// The one way the web client calls its server: same-origin with the session
// cookie, never from the cache, JSON in and out. A refusal becomes an
// ApiError with the server's text (already in the user's language), its
// message key and detail; a 401 sends the whole client back to the login
// screen. A call without an answer marks the server unreachable (see
// connection.ts); reads wait for it and are tried again.
import { isNetworkError, reportReachable, reportUnreachable, whenReachable } from './connection';

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly key = '',
    readonly detail?: unknown,
  ) {
    super(message);
  }
  // The route exists in the table but this server does not serve it yet, or
  // not at all: screens fall back to what they can do without it.
  get missing(): boolean {
    return this.status === 501 || (this.status === 404 && this.key === '');
  }
}

// The session is gone (or never was): the client shows the login screen.
export class Unauthorized extends ApiError {
  constructor() {
    super('unauthorized', 401, 'unauthorized');
  }
}

// No answer came: the network or the server is gone. The shell's banner
// says so; the message is the banner's text in the user's language.
export class Unreachable extends ApiError {
  constructor() {
    super(unreachableText, 0, 'unreachable');
  }
}

let unreachableText = "Can't reach the server — retrying";
export function setUnreachableText(text: string): void {
  unreachableText = text;
}

let signedOut: (() => void) | undefined;

// Called once by the shell: what a 401 answer does.
export function onSignedOut(fn: (() => void) | undefined): void {
  signedOut = fn;
}

// A 401 seen outside call (a stream, a download): the same path back.
export function unauthorized(): Unauthorized {
  signedOut?.();
  return new Unauthorized();
}

export interface CallOptions {
  // Answers taken as the value even when they are not 2xx (outcome records
  // sent with a 4xx status).
  accept?: (status: number, body: unknown) => boolean;
}

// A 401 that refuses what the user typed (a wrong current password) names
// the field it is about; only a 401 without one means the session is gone.
export function refusesInput(status: number, body: unknown): boolean {
  return status === 401 && !!body && typeof body === 'object' && typeof (body as { field?: unknown }).field === 'string';
}

// The error of an answer that is not 2xx.
export function errorOf(status: number, body: unknown, text = ''): ApiError {
  if (status === 401 && !refusesInput(status, body)) return unauthorized();
  const e = (body && typeof body === 'object' ? body : {}) as { error?: string; msgKey?: string; detail?: unknown };
  return new ApiError(e.error || text || `HTTP ${status}`, status, e.msgKey ?? '', e.detail);
}

// A read that got no answer is tried again once the server answers (the
// shell shows the banner meanwhile); this many times at most.
const readRetries = 20;

export async function call<T>(method: string, url: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  let res: Response;
  let text: string;
  for (let tries = 0; ; tries++) {
    try {
      res = await fetch(url, {
        method,
        credentials: 'same-origin',
        cache: 'no-store',
        headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      text = await res.text();
      break;
    } catch (e) {
      if (!isNetworkError(e)) throw e;
      reportUnreachable();
      // A change is never sent twice on its own: it may have arrived before
      // the connection broke. The caller keeps what the user wrote.
      if ((method !== 'GET' && method !== 'HEAD') || tries >= readRetries) throw new Unreachable();
      await whenReachable();
    }
  }
  reportReachable();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (opts.accept?.(res.status, data)) return data as T;
  if (!res.ok) throw errorOf(res.status, data, text);
  return data as T;
}
