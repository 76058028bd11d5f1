import { describe, expect, it } from 'vitest'
import { parseThemeCatalog, resolveThemeResource } from './themeLibrary'

const root = 'https://raw.example.test/themes/main'

describe('resolveThemeResource', () => {
  const cases: Array<[string, { id: string; resourceUrl?: unknown }, string | undefined, string | null]> = [
    ['no path gives nothing', { id: 'a' }, '', null],
    ['an absolute path is kept as it is', { id: 'a' }, 'HTTPS://cdn.example.test/p.png', 'HTTPS://cdn.example.test/p.png'],
    ['no folder: theme/ and the id under the root', { id: 'night' }, 'manifest.json', `${root}/theme/night/manifest.json`],
    ['a blank folder counts as none', { id: 'night', resourceUrl: '  ' }, '/theme.css', `${root}/theme/night/theme.css`],
    ['a relative folder loses its slashes', { id: 'x', resourceUrl: '/packs/dark/' }, 'css/a.css', `${root}/packs/dark/css/a.css`],
    ['an absolute folder is used as it is', { id: 'x', resourceUrl: ' http://files.example.test/t ' }, 'manifest.json', 'http://files.example.test/t/manifest.json'],
    ['a folder ending in a slash gets no second one', { id: 'x', resourceUrl: 'https://f.example.test/t/' }, 'a.css', 'https://f.example.test/t/a.css'],
    ['dot segments resolve against the folder', { id: 'x' }, '../shared/p.png', `${root}/theme/shared/p.png`],
    ['a folder that does not parse gives nothing', { id: 'x', resourceUrl: 'http://[broken' }, 'manifest.json', null],
  ]
  it.each(cases)('%s', (_, record, path, expected) => {
    expect(resolveThemeResource(record, path, root)).toBe(expected)
  })
})

describe('parseThemeCatalog', () => {
  const good = { id: 'a', name: 'A', version: '1.0.0', author: 'me', description: 'd' }

  it('keeps only entries whose five required fields are texts', () => {
    const { description: _, ...noDescription } = good
    const catalog = parseThemeCatalog({
      version: 2,
      themes: [good, noDescription, { ...good, id: 'b', version: 1 }, null, 'c', { ...good, id: 'd', preview: 5 }],
    })
    expect(catalog.version).toBe(2)
    expect(catalog.themes.map((t) => t.id)).toEqual(['a', 'd'])
  })

  it.each([
    ['2', 1],
    [undefined, 1],
    [Number.NaN, 1],
    [3, 3],
  ])('a version of %s counts as %s', (version, expected) => {
    expect(parseThemeCatalog({ version, themes: [] }).version).toBe(expected)
  })

  it.each([[null], [[good]], ['index'], [7]])('refuses a body that is not an object: %j', (body) => {
    expect(() => parseThemeCatalog(body)).toThrow('Invalid theme catalog')
  })

  it('a catalogue without a list has no themes', () => {
    expect(parseThemeCatalog({ themes: 'none' }).themes).toEqual([])
  })
})
