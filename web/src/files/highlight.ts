// Syntax highlighting for the viewer, split into its own chunk: only a file
// view loads it.
import hljs from 'highlight.js/lib/common';

const aliases: Record<string, string> = { h: 'cpp', hpp: 'cpp', cc: 'cpp', mjs: 'javascript', tsx: 'typescript', yml: 'yaml' };

// The highlighted HTML (escaped by the highlighter), or null for plain text.
export function highlight(text: string, ext: string): string | null {
  const lang = aliases[ext] ?? ext;
  if (lang && hljs.getLanguage(lang)) return hljs.highlight(text, { language: lang, ignoreIllegals: true }).value;
  if (text.length > 50 * 1024) return null;
  const auto = hljs.highlightAuto(text);
  return auto.relevance >= 5 ? auto.value : null;
}
