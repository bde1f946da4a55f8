// What the user typed into a chat's composer and has not sent, per session,
// kept in local storage so a tab switch, a reload or another chat opened in
// between never throws it away.

export interface Draft {
  text: string;
  files: string[];
  at: number;
}

const KEY = 'fernlathe-chat-drafts';
// Drafts of the chats touched last; older ones are let go.
export const MAX_DRAFTS = 50;

function readAll(): Record<string, Draft> {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '{}') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, Draft>) : {};
  } catch {
    return {};
  }
}

export function readDraft(sessionId: string | undefined): Draft | undefined {
  if (!sessionId) return undefined;
  const d = readAll()[sessionId];
  if (!d || typeof d.text !== 'string') return undefined;
  return { text: d.text, files: Array.isArray(d.files) ? d.files.filter((f) => typeof f === 'string') : [], at: d.at };
}

// An empty draft removes the session's entry.
export function saveDraft(sessionId: string, text: string, files: string[], now = Date.now()): void {
  const all = readAll();
  if (!text && !files.length) {
    if (!(sessionId in all)) return;
    delete all[sessionId];
  } else {
    all[sessionId] = { text, files, at: now };
    const ids = Object.keys(all);
    if (ids.length > MAX_DRAFTS) {
      ids.sort((a, b) => (all[b]!.at ?? 0) - (all[a]!.at ?? 0));
      for (const id of ids.slice(MAX_DRAFTS)) delete all[id];
    }
  }
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
  } catch {
    // storage full or refused: the draft lives as long as the screen
  }
}
