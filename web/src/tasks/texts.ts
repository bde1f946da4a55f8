// Texts of the Tasks screen in both languages.
import type { Locale } from '../i18n';

const en = {
  title: 'Tasks',
  newTask: 'New task',
  empty: 'No scheduled tasks in this project yet. A task runs a prompt with an agent on a schedule and keeps every run.',
  loading: 'Loading…',
  failed: 'The server did not answer. Try again.',
  noProject: 'Choose a project first.',
  statusActive: 'Active',
  statusPaused: 'Paused',
  statusCompleted: 'Completed',
  running: 'Running',
  waiting: 'Waiting for permission',
  nextRun: 'Next run',
  lastRun: 'Last run',
  lastResult: 'Last result',
  never: 'not yet',
  none: '—',
  runs: '{n} runs',
  unread: '{n} unread',
  name: 'Name',
  agent: 'Agent',
  prompt: 'Prompt',
  schedule: 'Schedule',
  presets: 'Presets',
  customSchedule: 'Custom schedule: {expr}',
  invalidSchedule: 'Invalid schedule: {error}',
  cronHelp: 'minute hour day-of-month month day-of-week, or @daily, @every 2h',
  repeat: 'Repeat',
  repeatUnlimited: 'Every time',
  repeatOnce: 'Once',
  repeatLimited: 'A number of times',
  maxRuns: 'Number of runs',
  autoApprove: 'Approve permission requests without asking',
  autoApproveHint: 'For agents spoken to over the protocol; otherwise a run waits until you answer in its chat.',
  save: 'Save',
  create: 'Create',
  cancel: 'Cancel',
  edit: 'Edit',
  delete: 'Delete',
  pause: 'Pause',
  resume: 'Resume',
  runNow: 'Run now',
  stop: 'Stop run',
  back: 'Tasks',
  confirmDelete: 'Delete the task “{name}” and all its runs?',
  confirmStop: 'Stop the running run of “{name}”?',
  confirmDeleteRun: 'Delete this run?',
  executions: 'Runs',
  noExecutions: 'No runs yet.',
  loadMore: 'Load more',
  markAllRead: 'Mark all read',
  exec_running: 'Running',
  exec_completed: 'Completed',
  exec_failed: 'Failed',
  exec_cancelled: 'Cancelled',
  manual: 'manual',
  auto: 'scheduled',
  duration: '{d}',
  openChat: 'Continue in chat',
  watch: 'Watch in chat',
  alreadyRunning: 'This task is already running; wait for it to finish.',
  sessionLimit: 'Too many chats in this project; delete old ones first.',
  deleteRun: 'Delete run',
  unreadMark: 'Unread',
  noAnswer: 'No answer was stored.',
};

type Key = keyof typeof en;

const zh: Record<Key, string> = {
  title: '任务',
  newTask: '新建任务',
  empty: '这个项目还没有定时任务。任务会按计划让助手执行一段提示词，并保存每次运行。',
  loading: '加载中…',
  failed: '服务器没有响应，请重试。',
  noProject: '请先选择项目。',
  statusActive: '启用',
  statusPaused: '已暂停',
  statusCompleted: '已完成',
  running: '运行中',
  waiting: '等待授权',
  nextRun: '下次运行',
  lastRun: '上次运行',
  lastResult: '上次结果',
  never: '尚未运行',
  none: '—',
  runs: '{n} 次运行',
  unread: '{n} 条未读',
  name: '名称',
  agent: '助手',
  prompt: '提示词',
  schedule: '执行计划',
  presets: '常用计划',
  customSchedule: '自定义计划：{expr}',
  invalidSchedule: '执行计划无效：{error}',
  cronHelp: '分 时 日 月 周，或 @daily、@every 2h',
  repeat: '重复',
  repeatUnlimited: '每次都运行',
  repeatOnce: '仅一次',
  repeatLimited: '指定次数',
  maxRuns: '运行次数',
  autoApprove: '自动批准授权请求',
  autoApproveHint: '适用于通过协议连接的助手；否则运行会等待你在其对话中回答。',
  save: '保存',
  create: '创建',
  cancel: '取消',
  edit: '编辑',
  delete: '删除',
  pause: '暂停',
  resume: '恢复',
  runNow: '立即运行',
  stop: '停止运行',
  back: '任务',
  confirmDelete: '删除任务“{name}”及其全部运行记录？',
  confirmStop: '停止“{name}”正在进行的运行？',
  confirmDeleteRun: '删除这条运行记录？',
  executions: '运行记录',
  noExecutions: '还没有运行记录。',
  loadMore: '加载更多',
  markAllRead: '全部标为已读',
  exec_running: '运行中',
  exec_completed: '已完成',
  exec_failed: '失败',
  exec_cancelled: '已取消',
  manual: '手动',
  auto: '定时',
  duration: '{d}',
  openChat: '在对话中继续',
  watch: '在对话中查看',
  alreadyRunning: '任务正在运行，请等待其完成。',
  sessionLimit: '此项目的对话过多，请先删除旧对话。',
  deleteRun: '删除运行记录',
  unreadMark: '未读',
  noAnswer: '没有保存回答。',
};

export type TasksText = (key: Key, vars?: Record<string, string | number>) => string;

export function tasksText(locale: Locale): TasksText {
  const table = locale === 'zh' ? zh : en;
  return (key, vars) => table[key].replace(/\{(\w+)\}/g, (_, k: string) => String(vars?.[k] ?? ''));
}

// "1 min 5 s", "42 s", "1 h 3 min" (the same units in both languages).
export function formatDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function formatTime(iso: string | undefined, locale: Locale): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(locale === 'zh' ? 'zh-CN' : 'en-GB', {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}
