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

// Fenced code gets a copy button (its click is handled by the answer view;
// its icon is drawn by the style sheet, as the sanitiser keeps no SVG).
let copyLabel = 'Copy';
export function setCopyLabel(label: string) {
  copyLabel = label;
}
const fence = md.renderer.rules.fence!;
md.renderer.rules.fence = (tokens, idx, options, env, self) =>
  `<div class="code-wrap"><button type="button" class="code-copy" data-copy="1" aria-label="${md.utils.escapeHtml(copyLabel)}"></button>${fence(tokens, idx, options, env, self)}</div>`;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text), { USE_PROFILES: { html: true } });
}
