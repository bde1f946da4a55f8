import { describe, expect, it } from 'vitest';
import { openTarget, targetLabel, type ForwardedPort } from './api';
import { portsText } from './texts';

const entry = (p: Partial<ForwardedPort>): ForwardedPort => ({
  port: 3000,
  localPort: 3000,
  host: '',
  name: '',
  protocol: 'http',
  autoDetect: false,
  active: true,
  hasReverseProxy: false,
  ...p,
});

describe('ports helpers', () => {
  it.each([
    ['local host shown as localhost', entry({}), 'localhost:3000'],
    ['other host', entry({ host: '192.168.1.20', port: 80, localPort: 1024, hasReverseProxy: true }), '192.168.1.20:80'],
    ['IPv6 host in brackets', entry({ host: '::1', protocol: 'https', localPort: 8443, port: 8443 }), '[::1]:8443'],
  ])('label: %s', (_name, p, label) => expect(targetLabel(p)).toBe(label));

  // Where Open leads depends on where the page runs: on the server's machine
  // the target (or the server's reverse proxy) is reachable as it is; on a
  // phone only the tunnel's end on its own localhost is.
  it.each([
    ['local target on the server machine', entry({ port: 80, localPort: 1024 }), '127.0.0.1', 'http://localhost:80/', false],
    ['proxied target on the server machine', entry({ host: '192.168.1.20', port: 80, localPort: 1024, hasReverseProxy: true }), 'localhost', 'http://localhost:1024/', false],
    ['other host without a proxy on the server machine', entry({ host: '192.168.1.20', port: 80, localPort: 1024 }), 'localhost', 'http://localhost:1024/', true],
    ['local target from a phone', entry({ port: 80, localPort: 1024 }), '192.168.1.5', 'http://localhost:1024/', true],
    ['https from a phone', entry({ protocol: 'https', port: 8443, localPort: 8443 }), 'box.lan', 'https://localhost:8443/', true],
  ])('open: %s', (_name, p, host, url, tunnel) => expect(openTarget(p, host)).toEqual({ url, tunnel }));

  it('fills placeholders in both languages', () => {
    expect(portsText('en')('localPort', { port: 5173 })).toBe('local port 5173');
    expect(portsText('zh')('clients', { n: 2 })).toBe('已连接 2 个');
  });
});
