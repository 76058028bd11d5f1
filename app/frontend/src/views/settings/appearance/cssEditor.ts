// The stylesheet editor: CSS colouring on a dark palette, completion of properties,
// values, pseudo-classes, at-rules and the custom properties the text declares, and
// Tab indenting by two spaces.
import { autocompletion, closeBrackets, closeBracketsKeymap, completionKeymap } from '@codemirror/autocomplete'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { css } from '@codemirror/lang-css'
import { bracketMatching, HighlightStyle, indentOnInput, indentUnit, syntaxHighlighting } from '@codemirror/language'
import { EditorState } from '@codemirror/state'
import { drawSelection, EditorView, highlightActiveLine, keymap, lineNumbers, placeholder } from '@codemirror/view'
import { tags } from '@lezer/highlight'

const palette = HighlightStyle.define([
  { tag: tags.comment, color: '#7f8c98', fontStyle: 'italic' },
  { tag: [tags.propertyName, tags.attributeName], color: '#7cc4fa' },
  { tag: [tags.className, tags.tagName, tags.labelName], color: '#f5b971' },
  { tag: [tags.keyword, tags.modifier, tags.operatorKeyword], color: '#d49bf5' },
  { tag: [tags.number, tags.unit, tags.color, tags.atom], color: '#f08d8d' },
  { tag: tags.string, color: '#a5d98b' },
  { tag: [tags.variableName, tags.special(tags.variableName)], color: '#8fe0d2' },
  { tag: [tags.punctuation, tags.bracket, tags.separator], color: '#b7c0c9' },
])

const darkTheme = EditorView.theme(
  {
    '&': { height: '100%', backgroundColor: '#1e2228', color: '#dfe4ea', fontSize: '13px' },
    '.cm-content': { fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace', caretColor: '#ffffff' },
    '.cm-gutters': { backgroundColor: '#1a1d22', color: '#6b7480', border: 'none' },
    '.cm-activeLine': { backgroundColor: '#ffffff0a' },
    '.cm-placeholder': { color: '#6b7480' },
    '&.cm-focused .cm-selectionBackground, .cm-selectionBackground': { backgroundColor: '#3a4a63' },
    '.cm-scroller': { overflow: 'auto' },
  },
  { dark: true },
)

export interface CssEditor {
  setText(text: string): void
  focus(): void
  destroy(): void
}

export function createCssEditor(parent: HTMLElement, options: { text: string; placeholder: string; onChange(text: string): void }): CssEditor {
  // Texts this editor handed out and that may still come back through the stored
  // value's notifications, in any order and late: such an echo of an older keystroke
  // must not replace what has been typed since.
  const echoes: string[] = []
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: options.text,
      extensions: [
        lineNumbers(),
        history(),
        drawSelection(),
        highlightActiveLine(),
        indentOnInput(),
        bracketMatching(),
        closeBrackets(),
        autocompletion(),
        indentUnit.of('  '),
        EditorState.tabSize.of(2),
        keymap.of([...closeBracketsKeymap, ...completionKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab]),
        css(),
        syntaxHighlighting(palette),
        darkTheme,
        placeholder(options.placeholder),
        EditorView.updateListener.of((update) => {
          if (!update.docChanged) return
          const text = update.state.doc.toString()
          echoes.push(text)
          if (echoes.length > 64) echoes.shift()
          options.onChange(text)
        }),
      ],
    }),
  })
  return {
    // Text from elsewhere (a file, Clear, another window) replaces the document.
    setText(text) {
      if (view.state.doc.toString() === text) return
      if (echoes.includes(text)) {
        // The value went back to an older text of ours: this editor's text is newer.
        options.onChange(view.state.doc.toString())
        return
      }
      echoes.length = 0
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } })
    },
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  }
}
