import { invoke, startDragging } from '../bridge'

const interactive = 'button, a, input, select, textarea, [role="button"]'

export function isDragTarget(event: MouseEvent): boolean {
  if (event.button !== 0) return false
  const target = event.target
  return !(target instanceof Element && target.closest(interactive))
}

// The main window's title bar: the back end moves the window; when it cannot,
// the shell's own move does.
export async function onTitleBarPress(event: MouseEvent): Promise<void> {
  if (!isDragTarget(event)) return
  try {
    await invoke('start_window_drag')
  } catch {
    try {
      await startDragging()
    } catch (error) {
      console.error('Drag failed:', error)
    }
  }
}

// A panel window's header: the shell's move only.
export async function onPanelHeaderPress(event: MouseEvent): Promise<void> {
  if (!isDragTarget(event)) return
  try {
    await startDragging()
  } catch (error) {
    console.error('Drag failed:', error)
  }
}
