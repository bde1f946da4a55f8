// Interface texts in English and Chinese. The language follows the locale
// cookie (the same one the server reads for its own messages), then the
// browser's language list; anything else falls back to English.

export type Locale = 'en' | 'zh';

const en = {
  appName: 'FernLathe',
  tagline: 'Your coding agents, from anywhere',
  password: 'Password',
  showPassword: 'Show password',
  hidePassword: 'Hide password',
  signIn: 'Sign in',
  signingIn: 'Signing in…',
  wrongPassword: 'Wrong password. Please try again.',
  tooManyAttempts: 'Too many failed attempts. Wait a few minutes, then try again.',
  passwordRequired: 'Enter the password.',
  serverUnreachable: 'Cannot reach the server. Check the connection and try again.',
  loginFailed: 'Sign-in failed (HTTP {status}).',
  passwordChangedSignIn: 'Your password was changed. Sign in again with the new password.',
  loginHint: 'The password is set in the server’s config.yaml. Without one, the server generates it into the file auto-password in its data folder.',
  loading: 'Loading…',
  offline: 'Offline — reconnecting when the network is back.',
  unreachable: "Can't reach the server — retrying",
  project: 'Project',
  noProject: 'No project selected',
  navigation: 'Main navigation',
  chat: 'Chat',
  files: 'Files',
  git: 'Git',
  tasks: 'Tasks',
  more: 'More',
  terminal: 'Terminal',
  search: 'Search',
  ports: 'Ports',
  agents: 'Agents',
  settings: 'Settings',
  chatTitle: 'No conversations yet',
  chatBody:
    'Chat with the coding agents installed on this computer. Answers, thinking, tool calls and permission requests stream in live, and every session is kept so you can pick it up on any device.',
  filesTitle: 'Project files',
  filesBody:
    'Browse, read and edit the files of the current project, preview images, upload from your phone and download folders as zip archives.',
  gitTitle: 'Repository',
  gitBody:
    'See what changed: staged and unstaged diffs, commit history, branches, tags and worktrees of the current project.',
  tasksTitle: 'No scheduled tasks',
  tasksBody:
    'Tasks run a prompt with an agent on a schedule — every morning, every hour — and keep each run’s result so you can read it or continue it as a chat.',
  terminalTitle: 'Terminal',
  terminalBody:
    'A shell on this computer, opened in the project’s folder, with a key bar for Esc, Tab, Ctrl and the arrows. Sessions survive a dropped connection.',
  searchTitle: 'Search conversations',
  searchBody: 'Find earlier conversations by words or by meaning, across all projects and agents.',
  portsTitle: 'Forwarded ports',
  portsBody:
    'Open development servers that run on this computer from your phone: forward a port and reach it through the server.',
  moreTitle: 'More',
  language: 'Language',
  languageAuto: 'Browser default',
  serverVersion: 'Server version',
  unknown: 'unknown',
};

export type TextKey = keyof typeof en;

const zh: Record<TextKey, string> = {
  appName: 'FernLathe',
  tagline: '随时随地使用你的编程助手',
  password: '密码',
  showPassword: '显示密码',
  hidePassword: '隐藏密码',
  signIn: '登录',
  signingIn: '正在登录…',
  wrongPassword: '密码错误，请重试。',
  tooManyAttempts: '失败次数过多，请等待几分钟后再试。',
  passwordRequired: '请输入密码。',
  serverUnreachable: '无法连接服务器，请检查网络后重试。',
  loginFailed: '登录失败（HTTP {status}）。',
  passwordChangedSignIn: '密码已修改，请用新密码重新登录。',
  loginHint: '密码在服务器的 config.yaml 中设置；未设置时，服务器会生成密码并写入数据文件夹中的 auto-password 文件。',
  loading: '加载中…',
  offline: '已离线——网络恢复后将自动重连。',
  unreachable: '无法连接服务器——正在重试',
  project: '项目',
  noProject: '未选择项目',
  navigation: '主导航',
  chat: '对话',
  files: '文件',
  git: 'Git',
  tasks: '任务',
  more: '更多',
  terminal: '终端',
  search: '搜索',
  ports: '端口',
  agents: '助手',
  settings: '设置',
  chatTitle: '还没有对话',
  chatBody:
    '与这台电脑上安装的编程助手对话。回答、思考过程、工具调用和权限请求都会实时显示，每个会话都会保存，可在任何设备上继续。',
  filesTitle: '项目文件',
  filesBody: '浏览、阅读和编辑当前项目的文件，预览图片，从手机上传文件，并将文件夹打包为 zip 下载。',
  gitTitle: '代码仓库',
  gitBody: '查看改动：当前项目的暂存与未暂存差异、提交历史、分支、标签和工作树。',
  tasksTitle: '还没有定时任务',
  tasksBody: '任务会按计划（例如每天早上、每小时）让助手执行一段提示词，并保存每次运行的结果，可查看或作为对话继续。',
  terminalTitle: '终端',
  terminalBody: '在这台电脑上打开位于项目文件夹中的 shell，附带 Esc、Tab、Ctrl 和方向键按键栏。连接中断后会话仍然保留。',
  searchTitle: '搜索对话',
  searchBody: '按关键词或语义查找以前的对话，覆盖所有项目和助手。',
  portsTitle: '端口转发',
  portsBody: '在手机上打开这台电脑上运行的开发服务器：转发一个端口，通过服务器访问它。',
  moreTitle: '更多',
  language: '语言',
  languageAuto: '跟随浏览器',
  serverVersion: '服务器版本',
  unknown: '未知',
};


// The server scopes its cookie names by port unless it runs on the default
// port (or port 0): "fl<port>_<base>".
export function scopedCookieName(base: string, port: number): string {
  return port === 0 || port === 20000 ? base : `fl${port}_${base}`;
}

export function pagePort(loc: { port: string; protocol: string }): number {
  if (loc.port) return Number(loc.port);
  return loc.protocol === 'https:' ? 443 : 80;
}

export function readCookie(cookieHeader: string, name: string): string | undefined {
  for (const part of cookieHeader.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === name) {
      try {
        return decodeURIComponent(part.slice(eq + 1).trim());
      } catch {
        return part.slice(eq + 1).trim();
      }
    }
  }
  return undefined;
}

// Maps one language tag to a supported locale, as the server's language
// matching does: English for any "en", Simplified Chinese for "zh" unless the
// tag names Traditional script or a region that uses it.
function matchTag(tag: string): Locale | undefined {
  const t = tag.trim().toLowerCase().split(';')[0].trim();
  if (t === 'en' || t.startsWith('en-')) return 'en';
  if (t === 'zh' || t.startsWith('zh-')) {
    const sub = t.split('-').slice(1);
    if (sub.includes('hant') || sub.includes('tw') || sub.includes('hk') || sub.includes('mo')) return undefined;
    return 'zh';
  }
  return undefined;
}

// Picks the locale from the cookie value (an Accept-Language style list) and
// then the browser's languages; the first supported tag wins.
export function pickLocale(cookieValue: string | undefined, browserLanguages: readonly string[]): Locale {
  const tags = [...(cookieValue ? cookieValue.split(',') : []), ...browserLanguages];
  for (const tag of tags) {
    const m = matchTag(tag);
    if (m) return m;
  }
  return 'en';
}

export const localeCookieBase = 'fernlathe-locale';

export function currentLocaleCookie(): string | undefined {
  return readCookie(document.cookie, scopedCookieName(localeCookieBase, pagePort(location)));
}

export function detectLocale(): Locale {
  return pickLocale(currentLocaleCookie(), navigator.languages ?? [navigator.language]);
}

// Stores the user's choice in the cookie the server reads too; undefined
// removes it so the browser's language decides again.
export function saveLocaleChoice(locale: Locale | undefined): void {
  const name = scopedCookieName(localeCookieBase, pagePort(location));
  const secure = location.protocol === 'https:' ? '; Secure' : '';
  document.cookie = locale
    ? `${name}=${locale}; Path=/; Max-Age=31536000; SameSite=Lax${secure}`
    : `${name}=; Path=/; Max-Age=0; SameSite=Lax${secure}`;
}

export type TextVars = Record<string, string | number>;
export type Translator<K extends string> = (key: K, vars?: TextVars) => string;

// The one way an area's texts become a translator: the locale's table, then
// English, then the key itself; every "{name}" with a value in vars is
// filled in.
export function makeTranslator<K extends string>(
  en: Record<K, string>,
  zh: Partial<Record<K, string>>,
): (locale: Locale) => Translator<K> {
  return (locale) => {
    const table: Partial<Record<K, string>> = locale === 'zh' ? zh : en;
    return (key, vars) => {
      const text = table[key] ?? en[key] ?? key;
      if (!vars) return text;
      return text.replace(/\{(\w+)\}/g, (whole, k: string) => (k in vars ? String(vars[k]) : whole));
    };
  };
}

export type Translate = Translator<TextKey>;
export const translator = makeTranslator(en, zh);
