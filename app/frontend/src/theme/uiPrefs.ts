import { invoke } from '../bridge'
import { systemLanguage } from '../i18n'
import { storageKeys } from '../state'
import { tellSaveFailed } from '../state/saveFailure'

function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch (error) {
    console.error(`reading ${key} from local storage failed:`, error)
    return null
  }
}

// Hands the language and theme name to the console programs (ui.json). Only
// "system" is resolved; any other stored code is sent as it is.
export async function saveUiPrefs(code?: string): Promise<void> {
  let language = code ?? stored(storageKeys.language) ?? 'system'
  if (language === 'system') language = systemLanguage()
  const themeMode = stored(storageKeys.themeMode) ?? 'system'
  const themeColor = themeMode === 'system' ? 'theme-system' : (stored(storageKeys.themeColor) ?? 'theme-blue')
  try {
    await invoke('save_ui_prefs', { language, themeColor })
  } catch (error) {
    void tellSaveFailed('save_ui_prefs', error)
  }
}
