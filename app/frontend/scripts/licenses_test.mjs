import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { collectInputs, defaultSources, inputsDigest, parseNativeList, productionPackages, renderReport } from './licenses.mjs'

function rows(doc, section) {
  return [...doc.querySelectorAll(`[data-section="${section}"] .license-table tbody tr`)].map((row) =>
    [...row.cells].map((cell) => cell.textContent),
  )
}

describe('licence report', () => {
  const inputs = collectInputs()
  const html = renderReport(inputs)
  const doc = new DOMParser().parseFromString(html, 'text/html')

  it('begins with the digest of its inputs', () => {
    expect(html.split('\n')[0]).toBe(`<!-- licenses-inputs: ${inputsDigest(inputs)} -->`)
    expect(inputsDigest(inputs)).toMatch(/^[0-9a-f]{64}$/)
  })

  it('lists every production package of the lockfile, and no development one', () => {
    const lock = JSON.parse(readFileSync(defaultSources.lockfile, 'utf8'))
    const expected = productionPackages(lock).map((pkg) => [pkg.name, pkg.version])
    const listed = rows(doc, 'npm').map(([name, version]) => [name, version])
    expect(listed).toEqual(expected)
    expect(listed.map(([name]) => name)).toContain('vue')
    expect(listed.map(([name]) => name)).not.toContain('vite')
    expect(doc.querySelectorAll('[data-section="npm"] .license-texts .license-entry')).toHaveLength(expected.length)
  })

  it('lists every native component with its licence and a copyright text', () => {
    const listed = parseNativeList(readFileSync(defaultSources.nativeList, 'utf8'))
    const table = rows(doc, 'native')
    expect(table.map(([name, , license]) => [name, license])).toEqual(listed.map((c) => [c.name, c.license]))
    const covered = [...doc.querySelectorAll('[data-section="native"] .license-entry summary')].map((s) => s.textContent).join(' ')
    for (const component of listed) expect(covered).toContain(component.name)
  })

  it('lists the model blobs', () => {
    const names = [...doc.querySelectorAll('[data-section="models"] summary')].map((s) => s.textContent.split(' — ')[0])
    expect(names).toEqual(inputs.models.map((m) => m.name))
    expect(names.length).toBeGreaterThan(0)
  })
})

describe('native component list', () => {
  it.each([
    ['libfoo1 | MIT', /line 1: expected/],
    ['libfoo1 | | https://example.org', /line 1: expected/],
    ['Bad_Name | MIT | https://example.org', /bad package name/],
    ['# comment\nlibfoo1 | MIT | http://example.org', /line 2: the source must be an https address/],
  ])('refuses %j', (text, message) => {
    expect(() => parseNativeList(text)).toThrow(message)
  })
})
