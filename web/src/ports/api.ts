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

// Whether the page itself comes from the server's own machine.
export function onServerMachine(pageHost: string): boolean {
  return pageHost === 'localhost' || pageHost === '127.0.0.1' || pageHost === '[::1]';
}

// Where a forwarded port opens. On the server's own machine: the target
// itself for a local one, the server's reverse proxy (on the entry's local
// port) for one on another host. Anywhere else the port is reached only
// through the SSH tunnel, whose forward ends at this device's localhost on the
// entry's local port (tunnel is then true, so the screen can say so).
export function openTarget(p: ForwardedPort, pageHost: string): { url: string; tunnel: boolean } {
  const scheme = p.protocol === 'https' ? 'https' : 'http';
  if (onServerMachine(pageHost)) {
    const port = p.hasReverseProxy ? p.localPort : p.port;
    const local = p.host === '' || p.host === 'localhost' || p.host === '127.0.0.1' || p.host === '::1';
    if (local || p.hasReverseProxy) return { url: `${scheme}://localhost:${port}/`, tunnel: false };
  }
  return { url: `${scheme}://localhost:${p.localPort}/`, tunnel: true };
}

export function targetLabel(p: ForwardedPort): string {
  const host = p.host === '' ? 'localhost' : p.host.includes(':') ? `[${p.host}]` : p.host;
  return `${host}:${p.port}`;
}
