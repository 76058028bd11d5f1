import { watch, type App } from 'vue'
import { createTranslator, type MessageTree, type Translator } from './translator'
import { documentLanguage, fallbackLanguage, isSupportedLanguage, resolveLanguage } from './languages'
import type { Params } from './compile'

export { languages, documentLanguage, isSupportedLanguage, resolveLanguage, systemLanguage, type Language } from './languages'
export type { Params } from './compile'

const loaders = import.meta.glob<MessageTree>('./messages/*.json', { import: 'default' })

function loadMessages(code: string): Promise<MessageTree> {
  const loader = loaders[`./messages/${code}.json`]
  if (!loader || !isSupportedLanguage(code)) return Promise.reject(new Error(`no texts for ${code}`))
  return loader()
}

export const i18n: Translator = createTranslator(loadMessages, fallbackLanguage)

// <html lang> follows the interface language.
if (typeof document !== 'undefined') {
  watch(i18n.language, (code) => (document.documentElement.lang = documentLanguage(code)), { immediate: true })
}

export function t(key: string, params?: Params): string {
  return i18n.t(key, params)
}

// Boot: the fallback table and the active one, both before the first paint.
export async function startI18n(stored: string | null): Promise<void> {
  const language = resolveLanguage(stored)
  await Promise.all([i18n.load(fallbackLanguage), i18n.load(language)])
  i18n.language.value = language
}

export function setLocale(code: string | null): Promise<void> {
  return i18n.switchTo(resolveLanguage(code))
}

export function useI18n(): { t: typeof t; language: Translator['language'] } {
  return { t, language: i18n.language }
}

export const i18nPlugin = {
  install(app: App) {
    app.config.globalProperties.$t = t
  },
}

declare module 'vue' {
  interface ComponentCustomProperties {
    $t: typeof t
  }
}
