// Calls of the Ports screen: the forwarded-port registry, listening-port
// detection and the SSH connection help.

export interface ForwardedPort {
  port: number;
  localPort: number;
  host: string;
  name: string;
  protocol: string;
  autoDetect: boolean;
  active: boolean;
  hasReverseProxy: boolean;
}

export interface DetectedPort {
  port: number;
  protocol: string;
  processName: string;
  processArgs: string;
}

export interface SSHInfo {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
  fingerprint: string;
  command: string;
  connectionStats: { connected: boolean; clientCount: number; activeChannels: number; lastConnectedAt?: string } | null;
}

export type Outcome<T> =
  | { kind: 'ok'; value: T }
  | { kind: 'disabled' }
  | { kind: 'error'; status: number; message: string };

async function call<T>(path: string, init?: RequestInit): Promise<Outcome<T>> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...init });
  } catch {
    return { kind: 'error', status: 0, message: '' };
  }
  if (res.status === 503) return { kind: 'disabled' };
  let body: unknown = undefined;
  try {
    body = await res.json();
  } catch {
    // an answer without JSON
  }
  if (!res.ok) {
    const message = (body as { error?: string } | undefined)?.error ?? '';
    return { kind: 'error', status: res.status, message };
  }
  return { kind: 'ok', value: body as T };
}

const json = (method: string, body: unknown): RequestInit => ({
  method,
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
});

export const listPorts = () => call<{ ports: ForwardedPort[] }>('/api/proxy/ports');
export const detectPorts = () => call<{ ports: DetectedPort[] }>('/api/proxy/detect');
export const sshInfo = () => call<SSHInfo>('/api/ssh/info');
export const registerPort = (p: { port: number; host: string; name: string; protocol: string }) =>
  call<{ status: string; localPort: number }>('/api/proxy/ports', json('POST', p));
export const removePort = (localPort: number) =>
  call<{ status: string }>(`/api/proxy/ports?port=${encodeURIComponent(String(localPort))}`, { method: 'DELETE' });

// Where a forwarded port opens: the local end of the forward, which is this
// machine for a desktop browser here and the phone itself once its SSH client
// forwards the port.
export function openURL(p: ForwardedPort): string {
  return `${p.protocol === 'https' ? 'https' : 'http'}://localhost:${p.localPort}/`;
}

export function targetLabel(p: ForwardedPort): string {
  const host = p.host === '' ? 'localhost' : p.host.includes(':') ? `[${p.host}]` : p.host;
  return `${host}:${p.port}`;
}
