import { inject, provide, type InjectionKey, type Ref } from 'vue'
import type { AudioControls } from '../../state/main/useAudioControls'
import type { ServerConnection } from '../../state/main/useServerConnection'

// What the main window's layouts share: its stores and the actions of its buttons.
export interface MainContext {
  conn: ServerConnection
  audio: AudioControls
  pocketMode: Ref<boolean>
  // Hidden to the tray: views stop their timers meanwhile.
  windowHidden: Readonly<Ref<boolean>>
  toggle(): void
  openSettings(): void
  minimize(): void
  close(): void
  bindPopButton(element: HTMLElement | null): void
}

const key: InjectionKey<MainContext> = Symbol('main window')

export function provideMainContext(context: MainContext): void {
  provide(key, context)
}

export function useMainContext(): MainContext {
  const context = inject(key)
  if (!context) throw new Error('the main window context is missing')
  return context
}
