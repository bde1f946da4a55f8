// Texts of the read-aloud control, in the interface's two languages.
import { makeTranslator } from '../i18n';

const en = {
  readAloud: 'Read aloud',
  starting: 'Preparing…',
  summarizing: 'Summarising…',
  synthesizing: 'Making audio…',
  play: 'Play',
  pause: 'Pause',
  position: 'Playback position',
  streamLost: 'The connection was lost before the audio was ready.',
  retry: 'Try again',
  needsEngine: 'Read-aloud needs a speech engine.',
  engineSettings: 'Speech settings',
};

const zh: typeof en = {
  readAloud: '朗读',
  starting: '正在准备…',
  summarizing: '正在摘要…',
  synthesizing: '正在生成语音…',
  play: '播放',
  pause: '暂停',
  position: '播放进度',
  streamLost: '语音生成完成前连接已断开。',
  retry: '重试',
  needsEngine: '朗读需要语音引擎。',
  engineSettings: '语音设置',
};

export type SpeechText = keyof typeof en;
export const speechTexts = makeTranslator(en, zh);
