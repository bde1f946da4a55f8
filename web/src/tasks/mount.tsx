// The Tasks screen is loaded on demand (areas.tsx); the shell keeps only the
// unread mark of the Tasks tab, refreshed by the hub's task events and a slow poll.
import { useEffect, useState } from 'preact/hooks';
import { sharedHub } from '../chat/hub';

const pollMs = 60000;

// Whether some task of the current project has runs not read yet.
export function useTasksUnread(online: boolean): boolean {
  const [unread, setUnread] = useState(false);
  useEffect(() => {
    if (!online) return;
    let stopped = false;
    const check = async () => {
      try {
        const res = await fetch('/api/tasks', { credentials: 'same-origin', cache: 'no-store' });
        if (!res.ok) return;
        const body = (await res.json()) as { hasUnread?: boolean };
        if (!stopped) setUnread(Boolean(body.hasUnread));
      } catch {
        // offline: the mark stays as it was
      }
    };
    void check();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void check();
    }, pollMs);
    const off = sharedHub().subscribeEvents((event) => {
      if (event === 'task_update') void check();
    });
    // The Tasks screen marks runs read: it asks for a fresh look.
    window.addEventListener('fernlathe-tasks-changed', check);
    return () => {
      stopped = true;
      clearInterval(timer);
      off();
      window.removeEventListener('fernlathe-tasks-changed', check);
    };
  }, [online]);
  return unread;
}
