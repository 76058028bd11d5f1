import { callShell } from './native'
import { listen, type Unlisten } from './commands'

// Queries and actions of the window this page lives in, done by the shell.

export async function isMinimized(): Promise<boolean> {
  return (await callShell('window_is_minimized')) === true
}

export async function isVisible(): Promise<boolean> {
  return (await callShell('window_is_visible')) === true
}

// Whether a tray host (a StatusNotifier watcher) shows the program's tray icon;
// without one, hiding the window would leave no way back to it.
export async function isTrayAvailable(): Promise<boolean> {
  return (await callShell('tray_is_available')) === true
}

export function onTrayAvailabilityChanged(handler: (available: boolean) => void): Promise<Unlisten> {
  return listen<boolean>('tray-host-changed', (payload) => handler(payload === true))
}

export async function isFocused(): Promise<boolean> {
  return (await callShell('window_is_focused')) === true
}

export function onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
  return listen<{ focused?: boolean }>('shell:focus-changed', (payload) => handler(payload?.focused === true))
}

// The shell always holds the close back; the view decides what closing means.
export function onCloseRequested(handler: () => void): Promise<Unlisten> {
  return listen('shell:close-requested', () => handler())
}

export async function hideWindow(): Promise<void> {
  await callShell('window_hide')
}

export async function destroyWindow(): Promise<void> {
  await callShell('window_destroy')
}

export async function startDragging(): Promise<void> {
  await callShell('window_start_dragging')
}

// Fixes the window at one size: the limits are cleared first so the new size fits them.
export async function setFixedWindowSize(width: number, height: number): Promise<void> {
  await callShell('window_set_min_size', { size: null })
  await callShell('window_set_max_size', { size: null })
  await callShell('window_set_size', { width, height })
  await callShell('window_set_min_size', { size: { width, height } })
  await callShell('window_set_max_size', { size: { width, height } })
}

export type DragDropEvent =
  | { type: 'enter' }
  | { type: 'over' }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] }

export function onFileDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  return listen<{ type?: string; paths?: unknown }>('shell:drag-drop', (payload) => {
    switch (payload?.type) {
      case 'enter':
      case 'over':
      case 'leave':
        handler({ type: payload.type })
        break
      case 'drop':
        handler({
          type: 'drop',
          paths: Array.isArray(payload.paths) ? payload.paths.filter((p): p is string => typeof p === 'string') : [],
        })
        break
    }
  })
}
