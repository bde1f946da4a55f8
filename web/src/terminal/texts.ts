// Texts of the terminal view, in the interface's two languages.
import { makeTranslator } from '../i18n';

const en = {
  title: 'Terminal',
  back: 'Back',
  connecting: 'Connecting…',
  connected: 'Connected',
  reconnecting: 'Connection lost — reconnecting…',
  shellLost: 'The connection was lost and the previous shell ended; this is a new shell.',
  replaced: 'This terminal was opened in another window.',
  ended: 'The session has ended.',
  exited: 'The shell exited (code {code}).',
  disabled: 'Terminals are switched off in the settings.',
  failed: 'The terminal could not be opened. Check that a project is selected.',
  reconnect: 'Reconnect',
  dismiss: 'OK',
  newSession: 'New session',
  closeSession: 'End session',
  quickCommands: 'Quick commands',
  noQuickCommands: 'No quick commands yet.',
  keys: 'Terminal keys',
  loading: 'Loading terminal…',
};

const zh: typeof en = {
  title: '终端',
  back: '返回',
  connecting: '正在连接…',
  connected: '已连接',
  reconnecting: '连接中断，正在重新连接…',
  shellLost: '连接曾中断，之前的 Shell 已结束；这是一个新的 Shell。',
  replaced: '此终端已在另一个窗口中打开。',
  ended: '会话已结束。',
  exited: 'Shell 已退出（代码 {code}）。',
  disabled: '终端功能已在设置中关闭。',
  failed: '无法打开终端。请确认已选择项目。',
  reconnect: '重新连接',
  dismiss: '知道了',
  newSession: '新会话',
  closeSession: '结束会话',
  quickCommands: '快捷命令',
  noQuickCommands: '还没有快捷命令。',
  keys: '终端按键',
  loading: '正在加载终端…',
};

export type TermText = keyof typeof en;

export const termTexts = makeTranslator(en, zh);
