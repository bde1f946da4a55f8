import { describe, expect, it } from 'vitest';
import { openURL, targetLabel, type ForwardedPort } from './api';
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
    ['local host shown as localhost', entry({}), 'localhost:3000', 'http://localhost:3000/'],
    ['other host, proxied at its local port', entry({ host: '192.168.1.20', port: 80, localPort: 1024, hasReverseProxy: true }), '192.168.1.20:80', 'http://localhost:1024/'],
    ['IPv6 host in brackets, https', entry({ host: '::1', protocol: 'https', localPort: 8443, port: 8443 }), '[::1]:8443', 'https://localhost:8443/'],
  ])('%s', (_name, p, label, url) => {
    expect(targetLabel(p)).toBe(label);
    expect(openURL(p)).toBe(url);
  });

  it('fills placeholders in both languages', () => {
    expect(portsText('en')('localPort', { port: 5173 })).toBe('local port 5173');
    expect(portsText('zh')('clients', { n: 2 })).toBe('已连接 2 个');
  });
});
