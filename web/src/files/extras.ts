// The workspace extras seen from the Files area: the live watch stream,
// code outlines, zip downloads and image thumbnails.
import { useEffect, useRef } from 'preact/hooks';
import { call, errorOf } from '../http';

export interface OutlineSymbol {
  name: string;
  kind: string;
  line: number;
  endLine: number;
  level: number;
}

export interface Outline {
  lang: string;
  symbols: OutlineSymbol[] | null;
}

const q = encodeURIComponent;

export const fetchOutline = (rel: string) => call<Outline>('GET', `/api/file/symbols?path=${q(rel)}`);

const thumbExt = /\.(png|jpe?g|gif)$/i;
export function thumbURL(rel: string, name: string, size = 80): string | null {
  return thumbExt.test(name) ? `/api/file/thumb?path=${q(rel)}&w=${size}` : null;
}

// Downloads the zip of the given project paths. The archive is streamed by
// the server; the browser keeps it as a blob until it is saved.
export async function downloadZip(paths: string[]): Promise<void> {
  const res = await fetch('/api/file/archive', {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ paths }),
  });
  if (!res.ok) {
    throw errorOf(res.status, await res.json().catch(() => null));
  }
  const disposition = res.headers.get('Content-Disposition') ?? '';
  const star = /filename\*=UTF-8''([^;]+)/.exec(disposition);
  const name = star ? decodeURIComponent(star[1]) : 'archive.zip';
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// One watch stream per view: opened once per project, then moved to the
// folder and file on screen. onDir/onFile run after a debounced change.
export function useWatch(project: string, dir: string, file: string, onDir: () => void, onFile: () => void) {
  const idRef = useRef('');
  const latest = useRef({ dir, file, onDir, onFile });
  latest.current = { dir, file, onDir, onFile };

  useEffect(() => {
    if (!project || typeof EventSource === 'undefined') return;
    const { dir: d, file: f } = latest.current;
    const es = new EventSource(`/api/file/watch?dir=${q(d || '.')}${f ? `&file=${q(f)}` : ''}`);
    es.addEventListener('connected', (e) => {
      const id = JSON.parse((e as MessageEvent).data).clientId as string;
      idRef.current = id;
      const now = latest.current;
      // The view may have moved while the stream was opening.
      if (now.dir !== d || now.file !== f) void update(id, now.dir, now.file);
    });
    es.addEventListener('dir_change', () => latest.current.onDir());
    es.addEventListener('file_change', () => latest.current.onFile());
    return () => {
      idRef.current = '';
      es.close();
    };
  }, [project]);

  useEffect(() => {
    if (idRef.current) void update(idRef.current, dir, file);
  }, [dir, file]);
}

async function update(clientId: string, dir: string, file: string) {
  try {
    await fetch('/api/file/watch/update', {
      method: 'PUT',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ clientId, dir: dir || '.', file }),
    });
  } catch {
    // The next navigation or a reload tries again.
  }
}
