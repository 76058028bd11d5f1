import { ref, type Ref } from 'vue'
import { isSupportedLanguage, setLocale } from '../i18n'
import { saveUiPrefs } from '../theme'
import { storageKeys } from './keys'
import { pageStore } from './shared'

export interface LanguageStore {
  // An interface language, or "system".
  currentLanguage: Ref<string>
  setLanguage(code: string): void
  saveUiPrefs(): Promise<void>
}

function storedLanguage(): string {
  try {
    const value = window.localStorage.getItem(storageKeys.language)
    return isSupportedLanguage(value) ? value : 'system'
  } catch (error) {
    console.error('reading the language failed:', error)
    return 'system'
  }
}

function createLanguage(): LanguageStore {
  const currentLanguage = ref(storedLanguage())

  // Another window's choice is taken over; the boot's own listener switches the texts.
  window.addEventListener('storage', (event) => {
    if (event.key !== storageKeys.language) return
    if (isSupportedLanguage(event.newValue) && event.newValue !== currentLanguage.value) {
      currentLanguage.value = event.newValue
    }
  })

  function setLanguage(code: string): void {
    currentLanguage.value = code
    try {
      window.localStorage.setItem(storageKeys.language, code)
    } catch (error) {
      console.error('writing the language failed:', error)
    }
    void setLocale(code)
    void saveUiPrefs(code)
  }

  return { currentLanguage, setLanguage, saveUiPrefs: () => saveUiPrefs(currentLanguage.value) }
}

export const useLanguage = pageStore(createLanguage)
