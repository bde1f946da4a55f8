import { describe, expect, it } from 'vitest';
import { buildPatch, newPasswordProblem, toValues, type Values } from './api';

const answer = {
  localhost_auth_exempt: false,
  default_agent: '',
  chat: { initial_messages: 20, page_size: 20, system_prompt_interval: 10 },
  terminal: { enabled: true, idle_timeout: '', max_sessions: 10, buffer_lines: 2000 },
  tts: { engine: 'edge', speed: 1, voice: '', format: '', tts_model: '', max_cache_files: 100 },
  rag: { base_url: '', model: 'bge-m3', api_key: 'abcd***xyz', chunk_size: 512 },
  summarize: { backend: 'api', model: '', api: { base_url: 'http://x', key: 'sk-a***nop', format: '' } },
};

describe('settings form', () => {
  it('sends only what changed, numbers as numbers, nested by section', () => {
    const initial = toValues(answer);
    expect(initial['chat.page_size']).toBe('20');
    expect(initial['tts.piper.model_path']).toBe('');
    const edited: Values = {
      ...initial,
      'chat.page_size': '7',
      'tts.speed': '1.5',
      'terminal.enabled': false,
      'tts.engine': 'piper',
      'tts.piper.model_path': '/m.onnx',
    };
    const { patch, invalid, changed } = buildPatch(initial, edited, new Set());
    expect(invalid).toEqual([]);
    expect(changed.sort()).toEqual(['chat.page_size', 'terminal.enabled', 'tts.engine', 'tts.piper.model_path', 'tts.speed']);
    expect(patch).toEqual({
      chat: { page_size: 7 },
      terminal: { enabled: false },
      tts: { engine: 'piper', speed: 1.5, piper: { model_path: '/m.onnx' } },
    });
  });

  it('never sends a masked key back, only one the user typed', () => {
    const initial = toValues(answer);
    expect(buildPatch(initial, initial, new Set()).changed).toEqual([]);
    const typed = { ...initial, 'rag.api_key': 'new-key' };
    expect(buildPatch(initial, typed, new Set()).patch).toEqual({});
    expect(buildPatch(initial, typed, new Set(['rag.api_key'])).patch).toEqual({ rag: { api_key: 'new-key' } });
  });

  it('holds back numbers it cannot read', () => {
    const initial = toValues(answer);
    for (const bad of ['', 'abc', '1.5']) {
      const r = buildPatch(initial, { ...initial, 'chat.page_size': bad }, new Set());
      expect(r.invalid).toEqual(['chat.page_size']);
      expect(r.patch).toEqual({});
    }
  });
});

describe('new password rules', () => {
  // The server's rules: characters (code points) for the lower bound, UTF-8
  // bytes for the upper one.
  it.each([
    ['abcdef1', 'password_too_short'],
    ['abcdefg1', ''],
    ['密码密码密码a1', ''],
    ['密码密码密1', 'password_too_short'],
    ['a1' + 'x'.repeat(70), ''],
    ['a1' + 'x'.repeat(71), 'password_too_long'],
    ['a1' + '密'.repeat(23), ''],
    ['a1' + '密'.repeat(24), 'password_too_long'],
    ['abcdefgh', 'password_no_letter_digit'],
    ['12345678', 'password_no_letter_digit'],
    ['１２３４ａｂｃｄ', 'password_no_letter_digit'],
    ['abcd\u00001234', 'password_invalid'],
  ])('%j → %j', (pw, want) => {
    expect(newPasswordProblem(pw)).toBe(want);
  });
});
