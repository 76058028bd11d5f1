import { describe, expect, it } from 'vitest'
import { homepageLabel, parseCatalog, shownEntries, type MarketKind } from './market'

const base = 'https://files.example/plugins/'
const catalog = parseCatalog(
  {
    plugins: [
      { id: 'echo', name: 'Echo', kind: 'dsp', description: 'Adds an echo' },
      { id: 'timer', name: 'Timer', kind: 'utility', descriptionI18n: { 'zh-CN': '计时器' } },
      { id: 'pad', name: 'Pad', kind: 'ui', description: 'Sound pad', nameI18n: { zh: '音效板' } },
      { id: 'reverb', name: 'Reverb', kind: 'dsp', descriptionI18n: { en: 'Room sound' } },
    ],
  },
  base,
)
const ids = (query: string, kind: MarketKind, language: string) =>
  shownEntries(catalog, query, kind, language).map((entry) => entry.id)

describe('shownEntries', () => {
  it.each([
    ['', 'all', 'zh', ['timer', 'echo', 'pad', 'reverb']],
    ['', 'all', 'en', ['reverb', 'echo', 'timer', 'pad']],
    ['', 'all', 'en-GB', ['reverb', 'echo', 'timer', 'pad']],
    ['', 'dsp', 'en', ['reverb', 'echo']],
    ['  ECHO ', 'all', 'en', ['echo']],
    ['room', 'all', 'en', ['reverb']],
    ['计时', 'all', 'zh', ['timer']],
    ['音效', 'all', 'zh', ['pad']],
    ['音效', 'all', 'en', []],
    ['pad', 'dsp', 'en', []],
  ] as const)('query %j of kind %s under %s shows %j', (query, kind, language, expected) => {
    expect(ids(query, kind, language)).toEqual(expected)
  })
})

describe('parseCatalog', () => {
  it('gives wrongly typed members their fallbacks, resolves relative addresses and drops non-web ones', () => {
    const [entry, ...rest] = parseCatalog(
      {
        plugins: [
          {
            id: 'a',
            name: 7,
            capabilities: ['net', 3],
            nameI18n: ['x'],
            readmeUrl: 'a/README.md',
            previewUrl: 'file:///etc/passwd',
            homepage: null,
          },
          null,
          'text',
          { name: 'no id' },
        ],
      },
      base,
    )
    expect(rest).toEqual([])
    expect(entry).toMatchObject({
      id: 'a',
      name: 'a',
      capabilities: ['net'],
      nameI18n: {},
      platforms: [],
      homepage: '',
      readmeUrl: 'https://files.example/plugins/a/README.md',
      previewUrl: '',
      downloadUrl: '',
    })
    expect(parseCatalog({ plugins: 'none' }, base)).toEqual([])
    expect(parseCatalog(null, base)).toEqual([])
  })
})

describe('homepageLabel', () => {
  it.each([
    ['https://example.com/', 'example.com'],
    ['https://github.com/someone/plugin//', 'github.com/someone/plugin'],
    ['http://example.com:8080/a?x=1#top', 'example.com:8080/a'],
    ['https://example.com', 'example.com'],
    ['example.com/docs/', 'example.com/docs'],
    ['ftp:///broken/', 'broken'],
  ])('%s shows %s', (url, label) => {
    expect(homepageLabel(url)).toBe(label)
  })
})
