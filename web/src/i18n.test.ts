import { describe, expect, it } from 'vitest';
import { pagePort, pickLocale, readCookie, scopedCookieName, translator } from './i18n';

describe('pickLocale', () => {
  const cases: Array<[string, string | undefined, string[], 'en' | 'zh']> = [
    ['cookie wins over the browser', 'zh', ['en-US'], 'zh'],
    ['cookie en over a Chinese browser', 'en', ['zh-CN'], 'en'],
    ['browser Simplified Chinese', undefined, ['zh-CN', 'en'], 'zh'],
    ['browser zh-Hans', undefined, ['zh-Hans'], 'zh'],
    ['Traditional script is not Simplified', undefined, ['zh-TW'], 'en'],
    ['zh-Hant-HK falls through to the next tag', undefined, ['zh-Hant-HK', 'zh'], 'zh'],
    ['unsupported first tag is skipped', undefined, ['fr-FR', 'zh-CN'], 'zh'],
    ['cookie with weights', 'zh-CN,zh;q=0.9', [], 'zh'],
    ['unusable cookie falls back to the browser', 'de', ['zh'], 'zh'],
    ['nothing usable gives English', undefined, ['fr', 'de'], 'en'],
    ['empty everything gives English', '', [], 'en'],
  ];
  for (const [name, cookie, langs, want] of cases) {
    it(name, () => expect(pickLocale(cookie, langs)).toBe(want));
  }
});

describe('cookie names follow the server port rule', () => {
  it.each([
    [20000, 'fernlathe-locale'],
    [0, 'fernlathe-locale'],
    [20001, 'fl20001_fernlathe-locale'],
    [443, 'fl443_fernlathe-locale'],
  ])('port %i', (port, want) => expect(scopedCookieName('fernlathe-locale', port)).toBe(want));

  it('page port defaults by scheme', () => {
    expect(pagePort({ port: '', protocol: 'https:' })).toBe(443);
    expect(pagePort({ port: '', protocol: 'http:' })).toBe(80);
    expect(pagePort({ port: '20001', protocol: 'http:' })).toBe(20001);
  });

  it('reads the named cookie exactly, not a longer name', () => {
    const jar = 'fl20001_fernlathe-locale=en; fernlathe-locale=zh; other=1';
    expect(readCookie(jar, 'fernlathe-locale')).toBe('zh');
    expect(readCookie(jar, 'fl20001_fernlathe-locale')).toBe('en');
    expect(readCookie(jar, 'missing')).toBeUndefined();
  });
});

describe('translator', () => {
  it('fills fields and falls back to English per key', () => {
    expect(translator('en')('loginFailed', { status: 502 })).toBe('Sign-in failed (HTTP 502).');
    expect(translator('zh')('signIn')).toBe('登录');
  });
});
