import { afterEach, describe, expect, it, vi } from 'vitest'
import { documentLanguage, resolveLanguage } from './languages'
import { saveUiPrefs } from '../theme/uiPrefs'

const cases: Array<[string | null, string, string, string]> = [
  // stored, system language, shown, sent to ui.json
  ['fr', 'zh-TW', 'zh', 'fr'],
  ['system', 'zh-TW', 'zh', 'zh'],
  ['system', 'en-GB', 'en', 'en'],
  [null, 'de-DE', 'en', 'en'],
  ['zh-tw', 'en-GB', 'zh-tw', 'zh-tw'],
  ['lzh', 'en-US', 'lzh', 'lzh'],
  ['ZH-TW', 'en-US', 'en', 'ZH-TW'],
]

afterEach(() => {
  localStorage.clear()
  vi.restoreAllMocks()
  delete window.__sonvex
})

describe('language choice', () => {
  it.each(cases)('stored %s on a %s system shows %s and saves %s', async (stored, system, shown, sent) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(system)
    expect(resolveLanguage(stored)).toBe(shown)

    const invoke = vi.fn(async () => null)
    window.__sonvex = { label: 'main', invoke, shell: vi.fn(), emit: vi.fn(), listen: vi.fn(() => () => {}) }
    if (stored !== null) localStorage.setItem('sonvex_language', stored)
    localStorage.setItem('sonvex_theme_v2_mode', 'preset')
    localStorage.setItem('sonvex_theme_v2_color', 'theme-teal')
    await saveUiPrefs()
    expect(invoke).toHaveBeenCalledWith('save_ui_prefs', { language: sent, themeColor: 'theme-teal' })
  })

  it('names the theme theme-system in system mode, and a rejection is only logged', async () => {
    const invoke = vi.fn(async () => Promise.reject('write ui.json failed: disk full'))
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    window.__sonvex = { label: 'main', invoke, shell: vi.fn(), emit: vi.fn(), listen: vi.fn(() => () => {}) }
    await saveUiPrefs('en')
    expect(invoke).toHaveBeenCalledWith('save_ui_prefs', { language: 'en', themeColor: 'theme-system' })
    expect(logged).toHaveBeenCalledWith('save_ui_prefs failed:', 'write ui.json failed: disk full')
  })
})

describe('document language', () => {
  it.each([
    ['en', 'en'],
    ['zh', 'zh-CN'],
    ['zh-hk', 'zh-HK'],
    ['zh-tw', 'zh-TW'],
    ['lzh', 'lzh'],
    ['fr', 'en'],
  ])('%s is tagged %s', (code, tag) => {
    expect(documentLanguage(code)).toBe(tag)
  })
})
