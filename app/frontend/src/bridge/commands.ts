import { getCurrentInstance, onUnmounted } from 'vue'
import { callCommand, nativeBridge, type EventHandler } from './native'

export type Unlisten = () => void

// A back-end command by its snake_case name with one object of camelCase keys.
// Rejects with the back end's error text.
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return callCommand(name, args) as Promise<T>
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return Promise.resolve(nativeBridge().listen(event, handler as EventHandler))
  } catch (error) {
    return Promise.reject(error)
  }
}

// An event to one window, by its label.
export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  try {
    return nativeBridge().emit(event, payload ?? null, label)
  } catch (error) {
    return Promise.reject(error)
  }
}

// Collects subscriptions and ends them all when the owning component unmounts;
// one that resolves after the unmount ends at once.
export function useUnlistenOnUnmount(): (pending: Promise<Unlisten>) => void {
  const collected: Unlisten[] = []
  let unmounted = false
  if (getCurrentInstance()) {
    onUnmounted(() => {
      unmounted = true
      for (const unlisten of collected.splice(0)) unlisten()
    })
  }
  return (pending) => {
    pending.then(
      (unlisten) => {
        if (unmounted) unlisten()
        else collected.push(unlisten)
      },
      (error) => console.error('listen failed:', error),
    )
  }
}
