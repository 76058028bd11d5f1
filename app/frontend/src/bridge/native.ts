// The one place that touches the shell's script object. The shell puts
// `window.__sonvex` into every top frame before the page's scripts run:
//   label                        the window's label ("main", "settings", "plugin-window-…")
//   composited                   false when the screen cannot show transparent windows
//   invoke(name, args)           a back-end command; resolves with its JSON result,
//                                rejects with its error text
//   shell(name, args)            an operation of the shell itself (window, dialogs,
//                                opener, notifications, autostart, clipboard,
//                                credentials, page_ready)
//   emit(event, payload, label?) an event to one window (label) or to all of them
//   listen(event, handler)       returns the function that ends the subscription
// Shell events arrive through `listen` as "shell:focus-changed" ({focused}),
// "shell:close-requested" and "shell:drag-drop" ({type, paths?}).

export type EventHandler = (payload: unknown) => void

export interface NativeBridge {
  readonly label: string
  // False when the screen has no compositor: the window is opaque and square.
  readonly composited?: boolean
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>
  shell(name: string, args: Record<string, unknown>): Promise<unknown>
  emit(event: string, payload: unknown, label?: string): Promise<void>
  listen(event: string, handler: EventHandler): () => void
}

declare global {
  interface Window {
    __sonvex?: NativeBridge
  }
}

export function hasNativeBridge(): boolean {
  return typeof window !== 'undefined' && typeof window.__sonvex?.invoke === 'function'
}

export function nativeBridge(): NativeBridge {
  const bridge = window.__sonvex
  if (!bridge) throw new Error('the Sonvex bridge is missing')
  return bridge
}

// Rejections carry the back end's text; anything else is turned into one.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  // A DOMException is no Error everywhere.
  const message = (error as { message?: unknown } | null)?.message
  if (typeof message === 'string') return message
  try {
    return JSON.stringify(error)
  } catch {
    return String(error)
  }
}

async function call(kind: 'invoke' | 'shell', name: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return await nativeBridge()[kind](name, args)
  } catch (error) {
    throw errorText(error)
  }
}

export function callCommand(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return call('invoke', name, args)
}

export function callShell(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return call('shell', name, args)
}
