import { describe, expect, it } from 'vitest'
import { detailsPluginName, localizedPluginDescription, localizedPluginName, pickLocalized } from './usePlugins'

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
