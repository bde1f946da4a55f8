// One file: highlighted text, an image, or a download for binaries; text can
// be edited in CodeMirror (loaded only when editing starts) and saved through
// the write route after checking that nobody changed the file meanwhile.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../icons';
import { filesApi, formatSize, type FileContent } from './api';
import type { FilesText } from './texts';
import { OutlineView } from './OutlineView';
import { guardLeaving } from '../nav';

function extOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}

const imageExt = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico', 'avif']);
const HIGHLIGHT_LIMIT = 200 * 1024;

function Highlighted({ text, name }: { text: string; name: string }) {
  const ref = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.textContent = text;
    if (text.length > HIGHLIGHT_LIMIT) return;
    let live = true;
    import('./highlight').then(({ highlight }) => {
      if (!live || !ref.current) return;
      const html = highlight(text, extOf(name));
      if (html !== null) ref.current.innerHTML = html;
    });
    return () => {
      live = false;
    };
  }, [text, name]);
  return (
    <pre class="code-view">
      <code ref={ref} class="hljs" data-testid="file-content" />
    </pre>
  );
}

type Editor = { getText: () => string; destroy: () => void };

function CodeEditor({ initial, onReady }: { initial: string; onReady: (e: Editor) => void }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let editor: Editor | undefined;
    let live = true;
    import('./editor').then(({ createEditor }) => {
      if (!live || !host.current) return;
      editor = createEditor(host.current, initial);
      onReady(editor);
    });
    return () => {
      live = false;
      editor?.destroy();
    };
  }, []);
  return <div ref={host} class="code-editor" data-testid="editor" />;
}

export function FileView({
  path,
  ft,
  onBack,
  beside = false,
  version = 0,
}: {
  path: string;
  ft: FilesText;
  onBack: () => void;
  beside?: boolean;
  version?: number;
}) {
  const name = path.split('/').pop() ?? path;
  const isImage = imageExt.has(extOf(name));
  const [file, setFile] = useState<FileContent | null>(null);
  const [error, setError] = useState('');
  const [forceText, setForceText] = useState(false);
  const [editing, setEditing] = useState(false);
  const [status, setStatus] = useState('');
  const editor = useRef<Editor | null>(null);
  const [editorReady, setEditorReady] = useState(false);
  const [showOutline, setShowOutline] = useState(false);
  const codeBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (isImage && !forceText) return;
    setFile(null);
    filesApi
      .read(path, forceText)
      .then(setFile)
      .catch((e: Error) => setError(e.message));
  }, [path, forceText]);

  // Changed on disk: show the new text, unless an edit is under way (the
  // save then asks before overwriting).
  useEffect(() => {
    if (version === 0 || editing || (isImage && !forceText)) return;
    filesApi
      .read(path, forceText)
      .then(setFile)
      .catch(() => undefined);
  }, [version]);

  function jumpTo(line: number) {
    const pre = codeBox.current?.querySelector('pre');
    const code = pre?.querySelector('code');
    if (!pre || !code) return;
    const lh = parseFloat(getComputedStyle(code).lineHeight) || 20;
    // A marker at the line, scrolled into view: this moves the text box and
    // whatever scrolls around it (the page on phones) together.
    const mark = document.createElement('span');
    mark.style.cssText = `position:absolute;left:0;width:1px;height:${lh}px;top:${code.offsetTop + (line - 1) * lh}px`;
    pre.appendChild(mark);
    mark.scrollIntoView({ block: 'center' });
    mark.remove();
  }

  async function save() {
    if (!file || !editor.current) return;
    const text = editor.current.getText();
    setStatus(ft('saving'));
    try {
      // The write route replaces the file whole; compare with what is on
      // disk now so a change made elsewhere is not lost silently.
      const now = await filesApi.read(path, true);
      if (now.content !== file.content && !window.confirm(ft('conflict'))) {
        setStatus('');
        return;
      }
      await filesApi.write(path, text);
      setFile({ ...file, content: text, size: new TextEncoder().encode(text).length });
      setEditing(false);
      setEditorReady(false);
      editor.current = null;
      setStatus(ft('saved'));
    } catch (e) {
      setStatus(ft('failed', { msg: (e as Error).message }));
    }
  }

  const unsaved = () => editing && !!editor.current && !!file && editor.current.getText() !== file.content;
  const unsavedRef = useRef(unsaved);
  unsavedRef.current = unsaved;

  function back() {
    if (unsaved() && !window.confirm(ft('unsaved'))) return;
    onBack();
  }

  // Every other way out asks too: another area, a reload or closing the tab.
  useEffect(() => {
    const off = guardLeaving(() => !unsavedRef.current() || window.confirm(ft('unsaved')));
    const unload = (e: BeforeUnloadEvent) => {
      if (!unsavedRef.current()) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', unload);
    return () => {
      off();
      window.removeEventListener('beforeunload', unload);
    };
  }, [ft]);

  const canEdit = !!file && !file.isBinary && !file.truncated;

  return (
    <div class="file-view">
      <div class="file-head">
        <button type="button" class="chip" onClick={back} data-testid="file-back">
          <Icon name={beside ? 'close' : 'back'} size={18} /> {beside ? ft('close') : ft('back')}
        </button>
        <h1 class="file-title ellipsis grow" title={path}>
          {name}
        </h1>
        {file && <span class="muted file-size">{formatSize(file.size)}</span>}
      </div>
      <div class="file-actions">
        {!editing && canEdit && (
          <button type="button" class="chip" onClick={() => setEditing(true)} data-testid="edit-button">
            {ft('edit')}
          </button>
        )}
        {editing && (
          <>
            <button
              type="button"
              class="chip"
              onClick={() => {
                setEditing(false);
                setEditorReady(false);
                editor.current = null;
              }}
            >
              {ft('cancel')}
            </button>
            <button type="button" class="primary small" onClick={save} data-testid="save-button">
              {ft('save')}
            </button>
          </>
        )}
        {!isImage && file && !file.isBinary && (
          <button
            type="button"
            class="chip"
            aria-pressed={showOutline}
            onClick={() => setShowOutline(!showOutline)}
            data-testid="outline-button"
          >
            ☰ {ft('outline')}
          </button>
        )}
        <a class="chip" href={filesApi.rawURL(path, true)} download={name}>
          <Icon name="down" size={18} /> {ft('download')}
        </a>
      </div>
      {status && (
        <p class="files-status" role="status" data-testid="file-status">
          {status}
        </p>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {isImage && !forceText && (
        <div class="image-view">
          <img src={filesApi.rawURL(path)} alt={name} />
        </div>
      )}
      {file?.isBinary && (
        <div class="binary-note">
          <p>{ft('binaryFile')}</p>
          <button type="button" class="chip" onClick={() => setForceText(true)}>
            {ft('showAnyway')}
          </button>
        </div>
      )}
      {file?.truncated && <p class="muted note">{ft('truncated')}</p>}
      {file && !file.isBinary && !editing && (
        <div class={`code-box${showOutline ? ' with-outline' : ''}`} ref={codeBox}>
          {showOutline && <OutlineView path={path} version={version} ft={ft} onPick={(s) => jumpTo(s.line)} />}
          <Highlighted text={file.content} name={name} />
        </div>
      )}
      {file && editing && <CodeEditor initial={file.content} onReady={(e) => {
            editor.current = e;
            setEditorReady(true);
          }} />}
      {editing && !editorReady && <p class="muted note">{ft('editorLoading')}</p>}
    </div>
  );
}
