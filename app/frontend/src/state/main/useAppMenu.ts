import { watch, type Ref } from 'vue'
import { invoke } from '../../bridge'
import { t, useI18n } from '../../i18n'
import { buildAppMenu, menuPrefix, validateAppMenu, type AppMenuState } from './appMenu'
import { isConnectionMode, type ConnectionMode } from './records'
import type { Subscriptions } from './subscriptions'

export interface AppMenuHandlers {
  onAbout(): void
  onSettings(): void
  onToggleStream(): void
  onToggleWindow(): void
  onToggleMute(): void
  onToggleMonitoring(): void
  onMode(mode: ConnectionMode): void
  onInterface(address: string, automatic: boolean): void
  onTogglePocket(): void
  onSwitchCli(): void
  onSwitchTui(): void
  onLanguage(code: string): void
  onWebsite(): void
  onDocs(): void
  onGithub(): void
  onIssues(): void
  onSponsors(): void
  onOpenLogDir(): void
  onExportLog(): void
}

export interface AppMenu {
  push(): Promise<void>
  start(subscriptions: Subscriptions): Promise<void>
}

export function useAppMenu(handlers: AppMenuHandlers, state: Ref<AppMenuState>): AppMenu {
  const { language } = useI18n()
  let last: string | null = null

  async function push(): Promise<void> {
    const menu = buildAppMenu(state.value, t)
    const problem = validateAppMenu(menu)
    if (problem) {
      console.error('Refusing to push an invalid app menu:', problem)
      return
    }
    const text = JSON.stringify(menu)
    if (text === last) return
    last = text
    try {
      await invoke('set_app_menu', { menu })
    } catch (error) {
      last = null
      console.error('set_app_menu failed:', error)
    }
  }

  const plain: Record<string, () => void> = {
    about: handlers.onAbout,
    settings: handlers.onSettings,
    toggle_stream: handlers.onToggleStream,
    toggle_window: handlers.onToggleWindow,
    mute: handlers.onToggleMute,
    monitoring: handlers.onToggleMonitoring,
    pocket: handlers.onTogglePocket,
    switch_cli: handlers.onSwitchCli,
    switch_tui: handlers.onSwitchTui,
    website: handlers.onWebsite,
    docs: handlers.onDocs,
    github: handlers.onGithub,
    issues: handlers.onIssues,
    sponsors: handlers.onSponsors,
    log_dir: handlers.onOpenLogDir,
    export_log: handlers.onExportLog,
  }

  function act(id: unknown): boolean {
    if (typeof id !== 'string' || !id.startsWith(menuPrefix)) return false
    const suffix = id.slice(menuPrefix.length)
    if (suffix.startsWith('lang:')) handlers.onLanguage(suffix.slice('lang:'.length))
    else if (suffix.startsWith('mode:')) {
      const mode = suffix.slice('mode:'.length)
      if (!isConnectionMode(mode)) return false
      handlers.onMode(mode)
    } else if (suffix.startsWith('iface:')) {
      const address = suffix.slice('iface:'.length)
      handlers.onInterface(address === 'auto' ? '0.0.0.0' : address, address === 'auto')
    } else if (Object.hasOwn(plain, suffix)) plain[suffix]()
    else return false
    return true
  }

  async function start(subscriptions: Subscriptions): Promise<void> {
    await subscriptions
      .add({
        'app-menu-action': (id) => {
          if (!act(id)) console.warn('Unknown app-menu-action id:', id)
          // Sent again so the platform's check marks follow what the handler did.
          last = null
          void push()
        },
      })
      .catch((error) => console.error('listen failed:', error))
    await push()
    started = true
  }
  let started = false
  watch([state, language], () => {
    if (started) void push()
  }, { deep: true })

  return { push, start }
}
