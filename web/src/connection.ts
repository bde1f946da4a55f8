// Whether the server can be reached, as one state for the whole client. A
// call that fails without an answer (the network is gone, the server is
// stopped or restarting) marks it unreachable; from then on the server's
// health probe is tried with back-off until it answers, and everyone waiting
// is woken. `navigator.onLine` alone cannot tell: it stays true while the
// server is down.

export type Listener = (reachable: boolean) => void;

let reachable = true;
let attempt = 0;
let timer: ReturnType<typeof setTimeout> | undefined;
let probing = false;
const listeners = new Set<Listener>();
let waiters: (() => void)[] = [];

// The longest wait between two retries: short while the user looks at the
// page, so it is back within a few seconds of the server; longer while it is
// hidden (becoming visible retries at once).
export function retryCap(): number {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden' ? 10000 : 3000;
}

// The wait before the n-th retry (from 0): 0.5 s doubling to the cap, with a
// little jitter so a restarted server is not hit by every tab at once.
export function backoff(n: number, random: () => number = Math.random, cap = retryCap()): number {
  const base = Math.min(cap, 500 * 2 ** Math.max(0, n));
  return Math.round(base * (0.85 + 0.3 * random()));
}

export function isReachable(): boolean {
  return reachable;
}

// Told of every change; returns the unsubscribe.
export function onReachable(fn: Listener): () => void {
  listeners.add(fn);
  return () => void listeners.delete(fn);
}

// Resolves at once while the server is reachable, else when it answers again.
export function whenReachable(): Promise<void> {
  if (reachable) return Promise.resolve();
  return new Promise((resolve) => waiters.push(resolve));
}

function set(next: boolean) {
  if (next === reachable) return;
  reachable = next;
  if (next) {
    attempt = 0;
    const w = waiters;
    waiters = [];
    w.forEach((f) => f());
  }
  listeners.forEach((l) => l(next));
}

// A request failed without an answer.
export function reportUnreachable(): void {
  set(false);
  schedule();
}

// Any answer from the server, whatever its status, shows it is there.
export function reportReachable(): void {
  clearTimeout(timer);
  timer = undefined;
  set(true);
}

function schedule() {
  if (reachable || timer !== undefined || probing) return;
  timer = setTimeout(probe, backoff(attempt++));
}

// Tries now (the network came back, the tab became visible).
export function probeNow(): void {
  if (reachable) return;
  clearTimeout(timer);
  timer = undefined;
  void probe();
}

async function probe() {
  timer = undefined;
  if (probing) return;
  probing = true;
  let ok = false;
  try {
    const res = await fetch('/api/health', { cache: 'no-store' });
    ok = res.status > 0;
  } catch {
    ok = false;
  }
  probing = false;
  if (ok) reportReachable();
  else schedule();
}

// Something went wrong that may be the server's absence (a socket closed, a
// chunk did not load): the probe decides, and only its failure raises the
// banner.
export function suspect(): void {
  if (!reachable || probing) return;
  probing = true;
  fetch('/api/health', { cache: 'no-store' })
    .then(() => true, () => false)
    .then((ok) => {
      probing = false;
      if (!ok) reportUnreachable();
    });
}

// Loads a chunk of the client, trying again until it comes: with back-off,
// and at once when the server answers again after an outage.
export async function importWithRetry<T>(load: () => Promise<T>, onFailure?: () => void): Promise<T> {
  for (let n = 0; ; n++) {
    try {
      return await load();
    } catch {
      onFailure?.();
      suspect();
      await new Promise((r) => setTimeout(r, backoff(n)));
      await whenReachable();
    }
  }
}

// A fetch that failed before any answer: a TypeError from fetch itself (not
// an abort, which the caller asked for).
export function isNetworkError(e: unknown): boolean {
  return e instanceof TypeError || (e instanceof Error && /Failed to fetch|NetworkError|Load failed/i.test(e.message));
}

if (typeof window !== 'undefined') {
  window.addEventListener('online', probeNow);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') probeNow();
  });
}
