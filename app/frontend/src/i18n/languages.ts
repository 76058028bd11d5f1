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
