// The live session events of the event hub: one WebSocket per tab with
// automatic reconnect, and on every (re)connect a catch-up from the pending
// events stored while this client was away. Routes that this server does not
// serve just leave the chat without live badges.
import { askSession } from '../api';
import { onReachable, retryCap, suspect } from '../connection';
import { unauthorized } from '../http';
import { chatApi, type PendingEvent } from './api';

export interface SessionUpdate {
  session_id: string;
  status: 'running' | 'completed' | 'cancelled' | 'permission_pending' | 'permission_resolved' | string;
  has_new_messages?: boolean;
  response_preview?: string;
  session_title?: string;
  project_path?: string;
  tool_name?: string;
}

type Listener = (u: SessionUpdate, fromCatchUp: boolean) => void;

const LAST_KEY = 'fernlathe-hub-last-event';
// Ids of frames already delivered, kept across reloads so a catch-up does not
// deliver again what this client saw live.
const SEEN_KEY = 'fernlathe-hub-seen-events';
const SEEN_MAX = 200;
const CLIENT_KEY = 'fernlathe-hub-client';

function clientId(): string {
  let id = sessionStorage.getItem(CLIENT_KEY);
  if (!id) {
    id = `web-${Math.random().toString(36).slice(2, 12)}`;
    sessionStorage.setItem(CLIENT_KEY, id);
  }
  return id;
}

export class Hub {
  private ws: WebSocket | undefined;
  private listeners = new Set<Listener>();
  private eventListeners = new Set<(event: string, data: unknown) => void>();
  private seen = loadSeen();
  private delay = 1000;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;
  connected = false;
  onState: (connected: boolean) => void = () => {};

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }

  // Every other event of the hub (task_update, ...), by its name.
  subscribeEvents(l: (event: string, data: unknown) => void): () => void {
    this.eventListeners.add(l);
    return () => void this.eventListeners.delete(l);
  }

  private offReachable: (() => void) | undefined;

  start() {
    this.stopped = false;
    document.addEventListener('visibilitychange', this.wake);
    window.addEventListener('online', this.wake);
    // A server back after an outage is reconnected at once, with its catch-up.
    this.offReachable = onReachable((up) => up && this.wake());
    this.connect();
  }

  stop() {
    this.stopped = true;
    this.offReachable?.();
    document.removeEventListener('visibilitychange', this.wake);
    window.removeEventListener('online', this.wake);
    clearTimeout(this.timer);
    this.ws?.close();
    this.ws = undefined;
  }

  private wake = () => {
    if (document.visibilityState === 'visible' && !this.connected && !this.stopped) {
      clearTimeout(this.timer);
      this.delay = 1000;
      this.connect();
    }
  };

  private connect() {
    if (this.stopped) return;
    this.ws?.close();
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${proto}//${location.host}/api/ai/events/ws?client_id=${clientId()}`);
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.connected = true;
      this.delay = 1000;
      this.onState(true);
      void this.catchUp();
    };
    ws.onmessage = (e) => {
      let msg: { type?: string; id?: string; event?: string; data?: unknown };
      try {
        msg = JSON.parse(String(e.data));
      } catch {
        return;
      }
      if (msg.type === 'ping') {
        ws.send(JSON.stringify({ type: 'pong' }));
        return;
      }
      if (msg.type !== 'event') return;
      if (msg.id) ws.send(JSON.stringify({ type: 'ack', id: msg.id }));
      this.deliver(msg.id, msg.event, msg.data, false);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.connected = false;
      this.onState(false);
      if (this.stopped) return;
      // A refused upgrade looks like any other close: a session that ended
      // sends the client to the login (which stops this hub) instead of
      // being retried for ever.
      if (!opened) void this.checkSession();
      suspect();
      this.timer = setTimeout(() => this.connect(), this.delay);
      this.delay = Math.min(this.delay * 2, retryCap());
    };
  }

  private async checkSession() {
    // An unreachable server is left to the connection's probe.
    if ((await askSession()) === 'signed-out' && !this.stopped) unauthorized();
  }

  private deliver(id: string | undefined, event: string | undefined, data: unknown, fromCatchUp: boolean) {
    if (id) {
      if (this.seen.has(id)) return;
      this.seen.add(id);
      saveSeen(this.seen);
      // Only frames kept for offline clients can anchor the next catch-up:
      // the server answers nothing after an id it never stored, so a live
      // frame's id there would hide what was kept while this client was away.
      if (fromCatchUp) localStorage.setItem(LAST_KEY, id);
    }
    if (event && event !== 'session_update') {
      this.eventListeners.forEach((l) => l(event, data));
      return;
    }
    if (event !== 'session_update' || !data || typeof data !== 'object') return;
    const u = data as SessionUpdate;
    this.listeners.forEach((l) => l(u, fromCatchUp));
  }

  // Frames kept while this client was offline; a server without the route
  // answers an error and there is simply nothing to catch up.
  private async catchUp() {
    let events: PendingEvent[];
    try {
      events = (await chatApi.pending(localStorage.getItem(LAST_KEY) ?? '')).events ?? [];
    } catch {
      return;
    }
    for (const ev of events) {
      try {
        const frame = JSON.parse(ev.payload) as { id?: string; event?: string; data?: unknown };
        this.deliver(frame.id ?? ev.event_id, frame.event ?? ev.event_type, frame.data, true);
      } catch {
        // a damaged row is skipped
      }
    }
  }
}

function loadSeen(): Set<string> {
  try {
    const ids = JSON.parse(localStorage.getItem(SEEN_KEY) ?? '[]');
    return new Set(Array.isArray(ids) ? ids.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

function saveSeen(seen: Set<string>) {
  const ids = [...seen].slice(-SEEN_MAX);
  if (ids.length < seen.size) {
    seen.clear();
    ids.forEach((id) => seen.add(id));
  }
  localStorage.setItem(SEEN_KEY, JSON.stringify(ids));
}

let shared: Hub | undefined;

// Signed out: nothing is retried until the next sign-in starts a new hub.
export function stopSharedHub(): void {
  shared?.stop();
  shared = undefined;
}

export function sharedHub(): Hub {
  if (!shared) {
    shared = new Hub();
    shared.start();
  }
  return shared;
}
