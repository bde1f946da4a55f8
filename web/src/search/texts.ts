// Texts of the Search screen in both languages.
import { makeTranslator } from '../i18n';

const en = {
  title: 'Search',
  placeholder: 'Search earlier conversations',
  submit: 'Search',
  intro: 'Find earlier conversations by words or by meaning.',
  searching: 'Searching…',
  none: 'Nothing found for “{q}”.',
  count: '{n} results',
  modeHybrid: 'Words and meaning',
  modeText: 'Text only',
  modeTextHint: 'The embeddings service is not available: matching words only.',
  untitled: 'Untitled conversation',
  you: 'You',
  noProject: 'Choose a project first.',
  failed: 'Search is not available right now. Try again later.',
  offline: "Can't reach the server — retrying",
};

const zh: Partial<Record<keyof typeof en, string>> = {
  title: '搜索',
  placeholder: '搜索以前的对话',
  submit: '搜索',
  intro: '按关键词或语义查找以前的对话。',
  searching: '正在搜索…',
  none: '没有找到“{q}”的结果。',
  count: '{n} 条结果',
  modeHybrid: '关键词与语义',
  modeText: '仅文本',
  modeTextHint: '向量服务暂不可用：仅按关键词匹配。',
  untitled: '未命名对话',
  you: '你',
  noProject: '请先选择项目。',
  failed: '搜索暂不可用，请稍后再试。',
  offline: '无法连接服务器 — 正在重试',
};

export type SearchKey = keyof typeof en;
export const searchText = makeTranslator(en, zh);
