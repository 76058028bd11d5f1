import { ref, type Ref } from 'vue'
import { t } from '../i18n'
import { saveUiPrefs, useTheme } from '../theme'
import { useAppPrefs } from './appPrefs'
import { pageStore } from './shared'
import { useAudioSettings } from './useAudioSettings'

export type RestoreTarget = 'settings' | 'theme'

export interface RestoreResult {
  title: string
  message: string
}

export interface RestoreDefaults {
  confirmTarget: Ref<RestoreTarget | null>
  result: Ref<RestoreResult | null>
  request(target: RestoreTarget): void
  cancel(): void
  confirm(): Promise<void>
  closeResult(): void
}

function createRestoreDefaults(): RestoreDefaults {
  const confirmTarget = ref<RestoreTarget | null>(null)
  const result = ref<RestoreResult | null>(null)

  async function restoreSettings(): Promise<void> {
    const title = t('settings.restoreDefaults.title')
    try {
      const prefsReset = await useAppPrefs().resetAppPrefs()
      await useAudioSettings().resetAudioSettings()
      const key = prefsReset ? 'settings.restoreDefaults.success' : 'settings.restoreDefaults.autostartFailed'
      result.value = { title, message: t(key) }
    } catch (error) {
      console.error('Failed to restore default settings:', error)
      result.value = { title, message: t('settings.restoreDefaults.failed') }
    }
  }

  async function restoreTheme(): Promise<void> {
    const title = t('settings.restoreTheme.title')
    try {
      const theme = useTheme()
      theme.colorMode.value = 'auto'
      const removalFailed = await theme.resetThemeToDefaults()
      await saveUiPrefs()
      const key = removalFailed ? 'settings.restoreTheme.partialSuccess' : 'settings.restoreTheme.success'
      result.value = { title, message: t(key) }
    } catch (error) {
      console.error('Failed to restore default theme:', error)
      result.value = { title, message: t('settings.restoreTheme.failed') }
    }
  }

  return {
    confirmTarget,
    result,
    request: (target) => (confirmTarget.value = target),
    cancel: () => (confirmTarget.value = null),
    async confirm() {
      const target = confirmTarget.value
      confirmTarget.value = null
      if (target === 'settings') await restoreSettings()
      else if (target === 'theme') await restoreTheme()
    },
    closeResult: () => (result.value = null),
  }
}

export const useRestoreDefaults = pageStore(createRestoreDefaults)
