import { describe, expect, it } from 'vitest'
import lzh from './messages/lzh.json'
import zhSs from './messages/zh-ss.json'
import zh from './messages/zh.json'

type Tree = { [name: string]: string | Tree }
function flatten(tree: Tree, prefix = '', into = new Map<string, string>()): Map<string, string> {
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') into.set(key, value)
    else flatten(value, key, into)
  }
  return into
}

// The two registers derived from plain Chinese are languages of their own, not copies:
// at most half of their texts may read exactly as the plain Chinese ones.
describe('derived registers', () => {
  const plain = flatten(zh as Tree)
  it.each([
    ['zh-ss', zhSs],
    ['lzh', lzh],
  ])('%s differs from plain Chinese in most texts', (_, table) => {
    const texts = flatten(table as Tree)
    const same = [...texts].filter(([key, text]) => plain.get(key) === text).length
    expect(same / texts.size).toBeLessThan(0.5)
  })

  it('classical Chinese uses its own particles in its sentences', () => {
    const texts = flatten(lzh as Tree)
    const sentences = [...texts.values()].filter((text) => /[。？]$/.test(text))
    expect(sentences.filter((text) => /的/.test(text)).length).toBe(0)
  })
})
