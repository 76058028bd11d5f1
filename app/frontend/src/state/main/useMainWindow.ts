import { ref, type Ref } from 'vue'
import { invoke, isMacOS, isMinimized, isTrayAvailable, onTrayAvailabilityChanged } from '../../bridge'
import { storageKeys } from '..'
import { t } from '../../i18n'
import { tellCommandFailed } from '../saveFailure'

export interface MainWindowOptions {
  exit(): Promise<void>
  enter(): Promise<void>
  prepare(): Promise<void>
}

export type CloseAction = 'hide' | 'exit'

export interface MainWindow {
  isHidden: Ref<boolean>
  showCloseConfirm: Ref<boolean>
  // Whether a tray shows the program; without one, hiding minimises instead.
  trayAvailable: Ref<boolean>
  minimizeWindow(): Promise<void>
  showMainWindow(): Promise<void>
  hideMainWindow(): Promise<void>
  exitApp(): Promise<void>
  launch(): Promise<void>
  requestClose(): Promise<void>
  handleCloseSelect(choice: { action: CloseAction; remember: boolean }): Promise<void>
  // Shows the window whatever this page believed (a later launch asked for it).
  bringForward(): Promise<void>
  // The tray's show item: hides a visible window, shows a hidden or minimised one.
  toggleFromTray(): Promise<void>
}

function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

function store(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key)
    else window.localStorage.setItem(key, value)
  } catch (error) {
    console.error(`writing ${key} to local storage failed:`, error)
  }
}

export function useMainWindow(options: MainWindowOptions): MainWindow {
  const isHidden = ref(stored(storageKeys.startMinimized) === 'true')
  const showCloseConfirm = ref(false)
  const trayAvailable = ref(true)

  // Until the shell says otherwise there is a tray (as on the platforms that always have one).
  async function readTray(): Promise<void> {
    trayAvailable.value = await isTrayAvailable().catch(() => true)
    void onTrayAvailabilityChanged((available) => (trayAvailable.value = available)).catch(() => undefined)
  }

  async function reveal(): Promise<void> {
    await options.prepare()
    await invoke('show_main_window').catch((error) => console.error('show_main_window failed:', error))
    isHidden.value = false
    if (!isMacOS) await options.enter()
  }

  // One leave at a time: a hide and an exit asked together share the animation.
  // An exit that joins a running hide still runs its own command afterwards.
  let leaving: Promise<void> | null = null
  let leavingCommand = ''
  async function leave(command: string): Promise<void> {
    if (leaving) {
      const running = leavingCommand
      await leaving.catch(() => undefined)
      if (running === command || command !== 'exit_app') return
      await invoke(command)
      return
    }
    leavingCommand = command
    leaving = (async () => {
      await options.exit()
      try {
        await invoke(command)
      } catch (error) {
        await options.prepare()
        await options.enter()
        throw error
      }
    })()
    try {
      await leaving
    } finally {
      leaving = null
      leavingCommand = ''
    }
  }

  async function hideMainWindow(): Promise<void> {
    if (!isMacOS && !trayAvailable.value) {
      await minimizeWindow()
      return
    }
    try {
      if (isMacOS) await invoke('hide_main_window')
      else await leave('hide_main_window')
      isHidden.value = true
    } catch (error) {
      void tellCommandFailed(t('menu.hide'), error)
    }
  }

  async function exitApp(): Promise<void> {
    try {
      if (isMacOS) await invoke('exit_app')
      else await leave('exit_app')
    } catch (error) {
      void tellCommandFailed(t('tray.exit'), error)
    }
  }

  async function showMainWindow(): Promise<void> {
    if (isHidden.value) await reveal()
    else await invoke('show_main_window').catch((error) => console.error('show_main_window failed:', error))
  }

  async function launch(): Promise<void> {
    await readTray()
    if (!isHidden.value) await reveal()
    else if (!isMacOS && !trayAvailable.value) {
      // Started minimised with no tray to come back from: minimised, not hidden.
      await reveal()
      await minimizeWindow()
    } else await invoke('hide_main_window').catch((error) => console.error('hide_main_window failed:', error))
  }

  async function minimizeWindow(): Promise<void> {
    await invoke('minimize_main_window').catch((error) => tellCommandFailed(t('menu.minimize'), error))
  }

  async function requestClose(): Promise<void> {
    const remembered = stored(storageKeys.rememberCloseAction)
    if (remembered === 'hide' || (remembered === null && isMacOS)) await hideMainWindow()
    else if (remembered === 'exit') await exitApp()
    else showCloseConfirm.value = true
  }

  async function handleCloseSelect(choice: { action: CloseAction; remember: boolean }): Promise<void> {
    showCloseConfirm.value = false
    store(storageKeys.rememberCloseAction, choice.remember ? choice.action : null)
    if (choice.action === 'hide') await hideMainWindow()
    else await exitApp()
  }

  async function toggleFromTray(): Promise<void> {
    const minimized = isHidden.value ? false : await isMinimized().catch(() => false)
    if (isHidden.value || minimized) await showMainWindow()
    else await hideMainWindow()
  }

  async function bringForward(): Promise<void> {
    await reveal()
  }

  return {
    bringForward,
    isHidden,
    showCloseConfirm,
    trayAvailable,
    minimizeWindow,
    showMainWindow,
    hideMainWindow,
    exitApp,
    launch,
    requestClose,
    handleCloseSelect,
    toggleFromTray,
  }
}
