import { describe, expect, it } from 'vitest'
import { compile, render } from './compile'
import { createTranslator, type MessageTree } from './translator'
import en from './messages/en.json'
import zhHk from './messages/zh-hk.json'

describe('compiled texts', () => {
  const cases: Array<[string, Record<string, string | number>, string]> = [
    ['Listening on port {port}', { port: 8554 }, 'Listening on port 8554'],
    ['{count} of {count}', { count: 2 }, '2 of 2'],
    ['a missing value stays {port}', {}, 'a missing value stays {port}'],
    [".card {'{'} color: red; {'}'}", {}, '.card { color: red; }'],
    ["{'{port}'} is no slot", { port: 1 }, '{port} is no slot'],
    ['', {}, ''],
  ]
  it.each(cases)('%s', (text, params, expected) => {
    expect(render(compile(text), params)).toBe(expected)
  })
})

describe('lookup', () => {
  const tables: Record<string, MessageTree> = {
    en: { a: { only: 'English only', both: 'English' } },
    zh: { a: { both: '中文' } },
  }
  const load = async (code: string) => tables[code] ?? Promise.reject(new Error(code))

  it('falls back to English, then to the key', async () => {
    const i18n = createTranslator(load, 'en')
    await i18n.load('en')
    await i18n.switchTo('zh')
    expect([i18n.t('a.both'), i18n.t('a.only'), i18n.t('a.none')]).toEqual(['中文', 'English only', 'a.none'])
  })

  it('keeps the language when a table does not load', async () => {
    const i18n = createTranslator(load, 'en')
    await i18n.load('en')
    const quiet = console.error
    console.error = () => {}
    await i18n.switchTo('fr')
    console.error = quiet
    expect(i18n.language.value).toBe('en')
  })

  it('reads the shipped tables', async () => {
    const shipped: Record<string, MessageTree> = { en, 'zh-hk': zhHk }
    const i18n = createTranslator(async (code) => shipped[code], 'en')
    await i18n.load('en')
    expect(i18n.t('error.portInUse.message', { port: 8554 })).toBe(
      'Port 8554 is already in use by another application. Please choose a different port or close the conflicting application.',
    )
    await i18n.switchTo('zh-hk')
    expect(i18n.t('app.status.enableEarback')).toBe('Enable Audio Monitoring')
    expect(i18n.t('app.status.disableEarback')).toBe('Disable Audio Monitoring')
    expect(i18n.t('tray.show')).not.toBe('Show App')
  })
})
