import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backoff, importWithRetry, isReachable, reportReachable } from './connection';
import { call, Unreachable } from './http';

// fetch as a list of outcomes per request, the last one repeating: an
// answer, or 'down' for a refused connection (fetch rejects with a TypeError).
function scriptFetch(outcomes: Record<string, (string | { status: number; body: string })[]>) {
  const seen: string[] = [];
  const fn = vi.fn(async (url: string, init?: RequestInit) => {
    const key = `${init?.method ?? 'GET'} ${url}`;
    seen.push(key);
    const list = outcomes[key] ?? outcomes[url] ?? [];
    const next = (list.length > 1 ? list.shift() : list[0]) ?? 'down';
    if (typeof next === 'string') throw new TypeError('Failed to fetch');
    return new Response(next.body, { status: next.status });
  });
  vi.stubGlobal('fetch', fn);
  return seen;
}

describe('a server that is away', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    reportReachable();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('makes a read wait for it and try again', async () => {
    const seen = scriptFetch({
      'GET /api/x': ['down', { status: 200, body: '{"ok":1}' }],
      '/api/health': ['down', { status: 200, body: '{}' }],
    });
    const got = call<{ ok: number }>('GET', '/api/x');
    await vi.advanceTimersByTimeAsync(0);
    expect(isReachable()).toBe(false);
    await vi.advanceTimersByTimeAsync(30000);
    await expect(got).resolves.toEqual({ ok: 1 });
    expect(isReachable()).toBe(true);
    expect(seen.filter((s) => s.endsWith('/api/health')).length).toBe(2);
  });

  it('never sends a change twice: the caller is told and keeps its draft', async () => {
    const seen = scriptFetch({ 'POST /api/y': ['down', { status: 200, body: '{}' }] });
    await expect(call('POST', '/api/y', { a: 1 })).rejects.toBeInstanceOf(Unreachable);
    expect(seen.filter((s) => s === 'POST /api/y').length).toBe(1);
  });

  it('an answer of any status counts as the server being there', async () => {
    scriptFetch({ 'GET /api/z': [{ status: 503, body: '{"error":"off"}' }] });
    await expect(call('GET', '/api/z')).rejects.toMatchObject({ status: 503, message: 'off' });
    expect(isReachable()).toBe(true);
  });

  it('retries a chunk that failed to load until it comes', async () => {
    scriptFetch({ '/api/health': [{ status: 200, body: '{}' }] });
    let tries = 0;
    const load = () => (++tries < 3 ? Promise.reject(new TypeError('Failed to fetch dynamically imported module')) : Promise.resolve('chunk'));
    const got = importWithRetry(load);
    await vi.advanceTimersByTimeAsync(30000);
    await expect(got).resolves.toBe('chunk');
    expect(tries).toBe(3);
  });
});

describe('backoff', () => {
  it('grows from half a second to its cap, with a little jitter', () => {
    expect(backoff(0, () => 0.5)).toBe(500);
    expect(backoff(1, () => 0.5)).toBe(1000);
    expect(backoff(10, () => 0.5, 10000)).toBe(10000);
    expect(backoff(10, () => 1, 10000)).toBeLessThanOrEqual(11500);
    expect(backoff(0, () => 0)).toBeGreaterThanOrEqual(425);
  });

  it('waits at most about three seconds while the page is visible', () => {
    // No document here: the page counts as visible.
    expect(backoff(20, () => 0.5)).toBe(3000);
    expect(backoff(20, () => 1)).toBeLessThanOrEqual(3450);
  });
});
