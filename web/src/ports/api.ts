// Calls of the Ports screen: the forwarded-port registry, listening-port
// detection and the SSH connection help.
import { ApiError, call } from '../http';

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

// The ports routes answer 503 while port forwarding is off.
async function outcome<T>(method: string, path: string, body?: unknown): Promise<Outcome<T>> {
  try {
    return { kind: 'ok', value: await call<T>(method, path, body) };
  } catch (e) {
    if (!(e instanceof ApiError)) return { kind: 'error', status: 0, message: '' };
    if (e.status === 503) return { kind: 'disabled' };
    // Only the server's own text; the screen has its own for the rest.
    return { kind: 'error', status: e.status, message: e.message === `HTTP ${e.status}` ? '' : e.message };
  }
}

export const listPorts = () => outcome<{ ports: ForwardedPort[] }>('GET', '/api/proxy/ports');
export const detectPorts = () => outcome<{ ports: DetectedPort[] }>('GET', '/api/proxy/detect');
export const sshInfo = () => outcome<SSHInfo>('GET', '/api/ssh/info');
export const registerPort = (p: { port: number; host: string; name: string; protocol: string }) =>
  outcome<{ status: string; localPort: number }>('POST', '/api/proxy/ports', p);
export const removePort = (localPort: number) =>
  outcome<{ status: string }>('DELETE', `/api/proxy/ports?port=${encodeURIComponent(String(localPort))}`);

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
