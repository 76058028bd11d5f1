import { ref, type Ref } from 'vue'
import { disableAutostart, enableAutostart, isAutostartEnabled } from '../bridge'
import { t } from '../i18n'
import { storageKeys } from './keys'
import { tellCommandFailed } from './saveFailure'
import { pageStore } from './shared'
import { useStoredRef } from './useStoredRef'

export type CloseBehavior = 'ask' | 'hide' | 'exit'

export interface AppPrefs {
  closeBehavior: Ref<string | null>
  startMinimized: Ref<boolean>
  notificationsEnabled: Ref<boolean>
  autoStream: Ref<boolean>
  pocketMode: Ref<boolean>
  autostartEnabled: Ref<boolean>
  refreshAutostart(): Promise<void>
  setAutostart(enabled: boolean): Promise<void>
  // True when every preference is back at its default, autostart included.
  resetAppPrefs(): Promise<boolean>
}

function createAppPrefs(): AppPrefs {
  const closeBehavior = useStoredRef<string | null>(storageKeys.rememberCloseAction, null)
  const startMinimized = useStoredRef(storageKeys.startMinimized, false)
  const notificationsEnabled = useStoredRef(storageKeys.notifications, true)
  const autoStream = useStoredRef(storageKeys.autoStream, false)
  const pocketMode = useStoredRef(storageKeys.pocketMode, false)
  const autostartEnabled = ref(false)

  async function refreshAutostart(): Promise<void> {
    try {
      autostartEnabled.value = await isAutostartEnabled()
    } catch (error) {
      console.error('Failed to read autostart state:', error)
    }
  }

  async function setAutostart(enabled: boolean): Promise<void> {
    try {
      await (enabled ? enableAutostart() : disableAutostart())
      autostartEnabled.value = enabled
    } catch (error) {
      void tellCommandFailed(t('autostart.desc'), error)
    }
  }

  async function resetAppPrefs(): Promise<boolean> {
    closeBehavior.value = null
    startMinimized.value = false
    notificationsEnabled.value = true
    autoStream.value = false
    pocketMode.value = false
    if (!autostartEnabled.value) return true
    try {
      await disableAutostart()
      autostartEnabled.value = false
      return true
    } catch (error) {
      console.error('Failed to disable autostart on reset:', error)
      return false
    }
  }

  return {
    closeBehavior,
    startMinimized,
    notificationsEnabled,
    autoStream,
    pocketMode,
    autostartEnabled,
    refreshAutostart,
    setAutostart,
    resetAppPrefs,
  }
}

export const useAppPrefs = pageStore(createAppPrefs)
