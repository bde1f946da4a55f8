// The Tasks screen is loaded on demand (areas.tsx); the shell keeps only the
// unread mark of the Tasks tab, refreshed by the hub's task events and a slow poll.
import { useEffect, useState } from 'preact/hooks';
import { sharedHub } from '../chat/hub';
import { useCurrentProject } from '../files/project';
import { tasksApi } from './api';

const pollMs = 60000;

// Whether some task of the current project has runs not read yet.
export function useTasksUnread(online: boolean): boolean {
  const [unread, setUnread] = useState(false);
  // Without a project the server can only refuse the list.
  const project = useCurrentProject()?.path ?? '';
  useEffect(() => {
    if (!online || !project) {
      setUnread(false);
      return;
    }
    let stopped = false;
    const check = async () => {
      try {
        const body = await tasksApi.list();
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
  }, [online, project]);
  return unread;
}
