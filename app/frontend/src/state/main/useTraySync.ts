import { watch, type Ref } from 'vue'
import { invoke } from '../../bridge'
import { t, useI18n } from '../../i18n'
import type { Subscriptions } from './subscriptions'

export interface TrayHandlers {
  onShow(): void
  onToggleStream(): void
  onExit(): void
  onSwitchCli(): void
  onSwitchTui(): void
}

export interface TraySync {
  pushStrings(): Promise<void>
  pushState(): Promise<void>
  start(subscriptions: Subscriptions): Promise<void>
}

export function trayStrings() {
  return {
    tooltip: t('tray.tooltip'),
    show: t('tray.show'),
    hide: t('tray.hide'),
    start: t('tray.start'),
    stop: t('tray.stop'),
    exit: t('tray.exit'),
    switchCli: t('tray.switchCli'),
    switchTui: t('tray.switchTui'),
  }
}

export function useTraySync(handlers: TrayHandlers, windowVisible: Ref<boolean>, isStreaming: Ref<boolean>): TraySync {
  const { language } = useI18n()
  // Remembered even when the push fails, so a failing tray is asked again only for new texts.
  let lastStrings: string | null = null

  async function pushStrings(): Promise<void> {
    const strings = trayStrings()
    const text = JSON.stringify(strings)
    if (text === lastStrings) return
    lastStrings = text
    await invoke('set_tray_strings', { strings }).catch((error) => console.error('set_tray_strings failed:', error))
  }

  async function pushState(): Promise<void> {
    const state = { windowVisible: windowVisible.value, isStreaming: isStreaming.value }
    await invoke('set_tray_state', { state }).catch((error) => console.error('set_tray_state failed:', error))
  }

  const actions: Record<string, () => void> = {
    show: handlers.onShow,
    toggle_stream: handlers.onToggleStream,
    exit: handlers.onExit,
    switch_cli: handlers.onSwitchCli,
    switch_tui: handlers.onSwitchTui,
  }

  async function start(subscriptions: Subscriptions): Promise<void> {
    await subscriptions
      .add({
        'tray-action': (payload) => {
          const action = typeof payload === 'string' && Object.hasOwn(actions, payload) ? actions[payload] : undefined
          if (action) action()
          else console.warn('Unknown tray-action id:', payload)
        },
      })
      .catch((error) => console.error('listen failed:', error))
    await pushStrings()
    await pushState()
    started = true
  }
  let started = false
  watch(language, () => {
    if (started) void pushStrings()
  })
  watch([windowVisible, isStreaming], () => {
    if (started) void pushState()
  })

  return { pushStrings, pushState, start }
}
