import { describe, expect, it } from 'vitest'
import en from '../../../i18n/messages/en.json'
import zh from '../../../i18n/messages/zh.json'
import { isOfflineError } from '../../../state/offline'
import { updateFailureText } from './aboutData'

type Tree = Record<string, unknown>
const lookup = (table: Tree) => (key: string, params: Record<string, string> = {}) => {
  const text = key.split('.').reduce<unknown>((node, name) => (node as Tree)[name], table) as string
  return text.replace(/\{(\w+)\}/g, (_, name: string) => params[name] ?? '')
}

describe('update check failures', () => {
  it.each([
    ['网络请求失败: timed out', en, 'Failed to check for updates: the network request failed (timed out)'],
    ['无法获取最新版本信息', en, 'Failed to check for updates: the latest version could not be found.'],
    ['', en, 'Failed to check for updates: Unknown error'],
    ['HTTP 502', en, 'Failed to check for updates: HTTP 502'],
    ['网络请求失败: timed out', zh, '检查更新失败：网络请求失败（timed out）'],
  ])('the back end text %j reads in the interface language', (error, table, shown) => {
    expect(updateFailureText(error, lookup(table as Tree))).toBe(shown)
  })

  it('no English text carries Chinese characters', () => {
    const t = lookup(en as Tree)
    for (const error of ['网络请求失败: x', '无法获取最新版本信息']) expect(updateFailureText(error, t)).not.toMatch(/[\u4e00-\u9fff]/)
  })
})

describe('offline failures', () => {
  it.each([
    ['Load failed', true],
    ['TypeError: Failed to fetch', true],
    ['NetworkError when attempting to fetch resource.', true],
    ["Couldn't resolve host name", true],
    ['Timeout was reached', true],
    ['网络请求失败: x', true],
    ['HTTP 404 https://example.org/themes.json', false],
    ['', false],
  ])('%j is offline: %s', (text, offline) => {
    expect(isOfflineError(text)).toBe(offline)
  })
})
