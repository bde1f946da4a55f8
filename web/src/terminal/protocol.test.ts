import { describe, expect, it } from 'vitest';
import { autoCommand, closeAction, followLine, keyBar, parseFrame, reconnectDelay, resizeFrame, socketURL, withCtrl } from './protocol';

describe('terminal protocol', () => {
  it('parses the server frames with their left-out members', () => {
    expect(parseFrame('{"type":"exit"}')).toEqual({ type: 'exit', code: 0 });
    expect(parseFrame('{"type":"exit","code":2}')).toEqual({ type: 'exit', code: 2 });
    expect(parseFrame('{"type":"status","sessionId":"ab","cwd":"/p","running":true}')).toEqual({
      type: 'status',
      sessionId: 'ab',
      cwd: '/p',
      running: true,
    });
    expect(parseFrame('{"type":"replay","data":"x\\r\\n"}')).toEqual({ type: 'replay', data: 'x\r\n' });
    expect(parseFrame('{"type":"error","message":"m","errcode":"session_limit"}')).toEqual({
      type: 'error',
      message: 'm',
      errcode: 'session_limit',
    });
    expect(parseFrame('{"type":"nope"}')).toBeUndefined();
    expect(parseFrame('not json')).toBeUndefined();
  });

  it('builds frames and the socket address', () => {
    expect(resizeFrame(80.7, -3)).toBe('{"type":"resize","cols":80,"rows":0}');
    expect(resizeFrame(70000, 24)).toBe('{"type":"resize","cols":65535,"rows":24}');
    expect(socketURL({ protocol: 'https:', host: 'h:1' }, 'a b')).toBe('wss://h:1/api/terminal/ws?session=a%20b');
    expect(socketURL({ protocol: 'http:', host: 'h' })).toBe('ws://h/api/terminal/ws');
  });

  it('tells what to do when the connection ends', () => {
    expect(closeAction(4001, 'replaced by new client', false)).toBe('replaced');
    expect(closeAction(1000, 'session closed', false)).toBe('ended');
    expect(closeAction(1000, 'client disconnected', false)).toBe('reconnect');
    expect(closeAction(1006, '', false)).toBe('reconnect');
    expect(closeAction(1008, 'session limit', true)).toBe('refused');
    expect(reconnectDelay(0)).toBe(500);
    expect(reconnectDelay(50)).toBe(10000);
  });

  it('turns keys into control codes', () => {
    expect(withCtrl('c')).toBe('\x03');
    expect(withCtrl('C')).toBe('\x03');
    expect(withCtrl('[')).toBe('\x1b');
    expect(withCtrl('?')).toBe('\x7f');
    expect(withCtrl('1')).toBe('1');
    expect(withCtrl('ab')).toBe('ab');
  });

  it('lays out the key bar once per key', () => {
    const ids = (keys: string[], symbols: string[]) => keyBar(keys, symbols).map((k) => k.id);
    expect(ids([], [])).toEqual(['esc', 'tab', 'ctrl', 'left', 'up', 'down', 'right', 'pipe', 'slash', 'tilde', 'dash', 'underscore']);
    expect(ids(['ctrl-c', 'esc', 'bogus-key'], ['#', 'pipe'])).toEqual([
      'esc', 'tab', 'ctrl', 'left', 'up', 'down', 'right', 'ctrl-c', '#', 'pipe',
    ]);
  });

  it('picks the auto-run quick command', () => {
    const q = (id: number, auto: boolean) => ({ id, label: 'l', command: 'c', hidden: false, auto_execute: auto });
    expect(autoCommand([q(1, false), q(2, true)])?.id).toBe(2);
    expect(autoCommand([q(1, false)])).toBeUndefined();
  });
});

describe('the typed line', () => {
  it.each([
    ['printable keys add up', '', ['ec', 'ho x'], 'echo x'],
    ['Backspace takes one off', '', ['echo xy', '\x7f'], 'echo x'],
    ['Enter starts anew', '', ['ls\r', 'pw'], 'pw'],
    ['pasted text after a command', '', ['make\rgit st'], 'git st'],
    ['Ctrl-C and Ctrl-U clear it', 'abc', ['\x03', 'd', '\x15', 'e'], 'e'],
    ['an arrow key makes it unknown', 'ab', ['\x1b[D', 'c'], null],
    ['unknown until Enter', null, ['x', '\r', 'y'], 'y'],
  ] as [string, string | null, string[], string | null][])('%s', (_name, start, keys, want) => {
    let line: string | null = start;
    for (const k of keys) line = followLine(line, k);
    expect(line).toBe(want);
  });
});
