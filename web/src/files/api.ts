// Calls of the Files area and the project picker. Errors carry the server's
// translated message ("error" of its error body).
import { ApiError, call, errorOf } from '../http';
export { ApiError } from '../http';

const get = <T>(url: string) => call<T>('GET', url);
const send = <T>(url: string, body: unknown, method = 'POST') => call<T>(method, url, body);

export interface DirEntry {
  name: string;
  type: 'dir' | 'image' | 'file';
  modified?: string;
  size: number;
  supported: boolean;
}

export interface Listing {
  path: string;
  parent: string | null;
  items: DirEntry[] | null;
}

export interface FileContent {
  content: string;
  name: string;
  path: string;
  supported: boolean;
  isBinary?: boolean;
  truncated?: boolean;
  size: number;
}

export interface Limits {
  roots: string[];
  uploadMaxSizeMB: number;
  uploadMaxFiles: number;
}

export interface ProjectChoice extends Limits {
  path: string;
  homeDir: string;
}

const q = encodeURIComponent;
// Project-relative path segments go into the URL path one by one.
const pathURL = (rel: string) => rel.split('/').filter(Boolean).map(q).join('/');

export const filesApi = {
  roots: () => get<Limits>('/api/roots'),
  project: () => get<{ path: string; homeDir: string }>('/api/project'),
  setProject: (path: string) => send<ProjectChoice>('/api/project', { path }),
  recent: () => get<string[] | null>('/api/recent-projects'),
  forgetRecent: (path: string) => send<{ ok: boolean }>('/api/recent-projects', { path }, 'DELETE'),
  browse: (path: string) => get<Listing>(`/api/projects?path=${q(path)}`),
  createProject: (path: string, name: string) => send<{ ok: boolean; path: string }>('/api/projects', { path, name }),
  list: (rel: string) => get<Listing>(`/api/dir?path=${q(rel)}`),
  read: (rel: string, forceText = false) =>
    get<FileContent>(`/api/file/${pathURL(rel)}${forceText ? '?forceText=1' : ''}`),
  write: (path: string, content: string) => send<{ ok: boolean }>('/api/file/write', { path, content }),
  rename: (path: string, name: string) => send<{ ok: boolean }>('/api/file/rename', { path, name }),
  move: (path: string, dest: string) => send<{ ok: boolean }>('/api/file/move', { path, dest }),
  copy: (path: string, dest: string) => send<{ ok: boolean }>('/api/file/copy', { path, dest }),
  remove: (paths: string[]) =>
    send<{ ok: boolean; deleted: number; errors?: string[] }>('/api/file/batch-delete', { paths }),
  createFile: (path: string, name: string) => send<{ ok: boolean }>('/api/file/create', { path, name }),
  createDir: (path: string, name: string) => send<{ ok: boolean }>('/api/dir/create', { path, name }),
  rawURL: (rel: string, download = false) => `/api/local-file/${pathURL(rel)}${download ? '?download=1' : ''}`,
};

// One file through the multipart route, with upload progress (fetch has
// none for request bodies).
export function uploadFile(file: File, dir: string, onProgress: (sent: number, total: number) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/upload/file');
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.total);
    xhr.onerror = () => reject(new ApiError('network error', 0));
    xhr.onload = () => {
      let body: { path?: string } = {};
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        body = {};
      }
      if (xhr.status === 200) resolve(body.path ?? '');
      else reject(errorOf(xhr.status, body));
    };
    const form = new FormData();
    form.append('dir', dir || '.');
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export function joinRel(dir: string, name: string): string {
  return dir && dir !== '.' ? `${dir}/${name}` : name;
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}
