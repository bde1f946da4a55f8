// Markdown to safe HTML, in a chunk of its own loaded when the first answer is
// shown: markdown-it (raw HTML off), highlight.js for fenced code, and
// DOMPurify over the result so nothing an agent writes can run script.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';

const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code, lang) {
    const language = lang && hljs.getLanguage(lang) ? lang : '';
    // Large blocks stay plain: highlighting them would block the page.
    if (!language || code.length > 20000) return '';
    try {
      return hljs.highlight(code, { language, ignoreIllegals: true }).value;
    } catch {
      return '';
    }
  },
});

// Fenced code gets a head line with its language and a copy button, so the
// button never covers the code (its click is handled by the answer view;
// its icon is drawn by the style sheet, as the sanitiser keeps no SVG).
let copyLabel = 'Copy';
export function setCopyLabel(label: string) {
  copyLabel = label;
}
const fence = md.renderer.rules.fence!;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const lang = tokens[idx]!.info.trim().split(/\s+/)[0] ?? '';
  const esc = md.utils.escapeHtml;
  return (
    `<div class="code-wrap"><div class="code-head"><span class="code-lang">${esc(lang)}</span>` +
    `<button type="button" class="code-copy" data-copy="1" aria-label="${esc(copyLabel)}"></button></div>` +
    `${fence(tokens, idx, options, env, self)}</div>`
  );
};

// Task lists ("- [x] done", "- [ ] to do"): the marker becomes a checkbox
// that shows the state (read-only: the answer is the agent's, not a form).
const taskMarker = /^\[([ xX])\][ \t]+/;
md.core.ruler.after('inline', 'task-lists', (state) => {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const inline = tokens[i]!;
    if (inline.type !== 'inline' || tokens[i - 1]!.type !== 'paragraph_open' || tokens[i - 2]!.type !== 'list_item_open') continue;
    const first = inline.children?.[0];
    const m = first?.type === 'text' ? taskMarker.exec(first.content) : null;
    if (!first || !m) continue;
    first.content = first.content.slice(m[0].length);
    const box = new state.Token('task_box', 'span', 0);
    box.meta = { checked: m[1] !== ' ' };
    inline.children!.unshift(box);
    tokens[i - 2]!.attrJoin('class', 'task-item');
    // The list holding it: the nearest open list before the item.
    for (let j = i - 3; j >= 0; j--) {
      const t = tokens[j]!;
      if ((t.type === 'bullet_list_open' || t.type === 'ordered_list_open') && t.level === tokens[i - 2]!.level - 1) {
        if (!String(t.attrGet('class') ?? '').includes('task-list')) t.attrJoin('class', 'task-list');
        break;
      }
    }
  }
});
md.renderer.rules.task_box = (tokens, idx) =>
  `<span class="task-box" role="checkbox" aria-disabled="true" aria-checked="${tokens[idx]!.meta?.checked ? 'true' : 'false'}"></span>`;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text), { USE_PROFILES: { html: true } });
}
