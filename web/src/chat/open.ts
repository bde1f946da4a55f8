// Opening the chat on a given session from another screen: the chat reads
// these keys when it mounts.
export const CURRENT_KEY = 'fernlathe-chat-session';
// {path, id}: the project the chat had open when it opened session id. A
// session of another project than the current one is not opened again.
export const CURRENT_PROJECT_KEY = 'fernlathe-chat-session-project';
// A message to bring into view when the chat opens (a search hit).
export const FOCUS_KEY = 'fernlathe-chat-focus';

export function openChatAt(sessionId: string, messageId: number, go: () => void) {
  sessionStorage.setItem(CURRENT_KEY, sessionId);
  sessionStorage.setItem(FOCUS_KEY, String(messageId));
  go();
}
