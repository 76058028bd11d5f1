export const languages = ['en', 'zh', 'cat', 'zh-hk', 'zh-tw', 'zh-ss', 'lzh'] as const
export type Language = (typeof languages)[number]
export const fallbackLanguage: Language = 'en'

export function isSupportedLanguage(code: unknown): code is Language {
  return typeof code === 'string' && (languages as readonly string[]).includes(code)
}

export function systemLanguage(reported: string | undefined = navigatorLanguage()): Language {
  return (reported ?? '').toLowerCase().startsWith('zh') ? 'zh' : 'en'
}

// A listed code is taken as it is; anything else (absent, "system", an unknown code)
// follows the system language.
export function resolveLanguage(stored: string | null | undefined, reported?: string): Language {
  if (isSupportedLanguage(stored)) return stored
  return systemLanguage(reported ?? navigatorLanguage())
}

function navigatorLanguage(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.language
}

// The document's language tag for each interface language, so that the web view
// picks the right fonts and readers the right voice. The two playful registers are
// written in simplified characters; the classical one has its own tag.
const documentTags: Record<Language, string> = {
  en: 'en',
  zh: 'zh-CN',
  cat: 'zh-CN',
  'zh-hk': 'zh-HK',
  'zh-tw': 'zh-TW',
  'zh-ss': 'zh-CN',
  lzh: 'lzh',
}

export function documentLanguage(code: string): string {
  return isSupportedLanguage(code) ? documentTags[code] : documentTags.en
}
