import { afterEach, describe, expect, it, vi } from 'vitest'
import { detailsPluginName, localizedPluginDescription, localizedPluginName, pickLocalized, usePlugins } from './usePlugins'

describe('pickLocalized', () => {
  const cases: Array<[string, Record<string, string> | undefined, string, string | undefined]> = [
    ['the exact tag wins over a case variant', { 'zh-cn': 'lower', 'zh-CN': 'exact' }, 'zh-CN', 'exact'],
    ['a tag differing in case', { 'ZH-cn': 'cased' }, 'zh-CN', 'cased'],
    ['the base language exactly', { en: 'base', 'en-GB': 'british' }, 'en-US', 'base'],
    ['the first key of the base language', { 'zh-TW': 'tw', 'zh-CN': 'cn' }, 'zh', 'tw'],
    ['an empty exact text falls through to the base', { 'zh-HK': '', zh: 'base' }, 'zh-HK', 'base'],
    ['nothing for another language', { fr: 'fr' }, 'en', undefined],
    ['nothing without a map', undefined, 'en', undefined],
  ]
  it.each(cases)('%s', (_, texts, language, expected) => expect(pickLocalized(texts, language)).toBe(expected))

  it('names and descriptions fall back to the untranslated fields', () => {
    const plugin = { name: 'Pad', nameI18n: { 'zh-CN': '音效板' }, descriptionI18n: { 'zh-CN': '描述' } }
    expect([localizedPluginName(plugin, 'zh'), localizedPluginName(plugin, 'en')]).toEqual(['音效板', 'Pad'])
    expect([localizedPluginDescription(plugin, 'zh'), localizedPluginDescription(plugin, 'en')]).toEqual(['描述', ''])
  })

  it('the details dialog takes the exact tag, then zh-CN for Chinese, then the name', () => {
    const plugin = { name: 'Pad', nameI18n: { 'zh-CN': '音效板', EN: 'Upper' } }
    expect(['zh-hk', 'zh', 'en', 'EN', 'lzh'].map((l) => detailsPluginName(plugin, l))).toEqual(['音效板', '音效板', 'Pad', 'Upper', 'Pad'])
  })
})

describe('the plugin update check', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    delete window.__sonvex
  })

  it('tells a failed check from an up-to-date one', async () => {
    const found = [{ id: 'dev.y', currentVersion: '1.0.0', latestVersion: '1.1.0', updateUrl: 'u' }]
    const answers: Array<() => Promise<unknown>> = [
      async () => [],
      async () => Promise.reject('update check failed for dev.x: fetch manifest: 404'),
      async () => found,
    ]
    let next = 0
    const invoke = vi.fn(async (command: string) => (command === 'check_plugin_updates' ? answers[next++]() : null))
    window.__sonvex = { label: 'settings', invoke, shell: vi.fn(), emit: vi.fn(), listen: vi.fn(() => () => {}) }
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = usePlugins()
    expect([store.updatesChecked.value, store.updateCheckError.value]).toEqual([false, null])

    await store.checkUpdates()
    expect([store.updatesChecked.value, store.updateCheckError.value, store.updates.value]).toEqual([true, null, []])
    await store.checkUpdates()
    expect(store.updateCheckError.value).toBe('update check failed for dev.x: fetch manifest: 404')
    await store.checkUpdates()
    expect([store.updateCheckError.value, store.updates.value]).toEqual([null, found])
  })
})
