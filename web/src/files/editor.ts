// The CodeMirror 6 editor, in its own chunk: loaded when editing starts.
import { basicSetup, EditorView } from 'codemirror';

export function createEditor(parent: HTMLElement, doc: string) {
  const view = new EditorView({
    doc,
    extensions: [basicSetup, EditorView.lineWrapping],
    parent,
  });
  view.focus();
  return {
    getText: () => view.state.doc.toString(),
    destroy: () => view.destroy(),
  };
}
