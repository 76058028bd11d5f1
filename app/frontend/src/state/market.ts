import { pickLocalized } from './usePlugins'

// One plugin of the market catalogue, as the market shows it. The catalogue is
// outside input: members that are missing or of the wrong kind get fallbacks.
export interface MarketEntry {
  id: string
  name: string
  nameI18n: Record<string, string>
  description: string
  descriptionI18n: Record<string, string>
  version: string
  runtime: string
  kind: string
  capabilities: string[]
  platforms: string[]
  arches: string[]
  author: string
  license: string
  homepage: string
  previewUrl: string
  readmeUrl: string
  manifestUrl: string
  downloadUrl: string
}

export type MarketKind = 'all' | 'dsp' | 'utility' | 'ui'
export const marketKinds: readonly MarketKind[] = ['all', 'dsp', 'utility', 'ui']

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []

function textMap(value: unknown): Record<string, string> {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {}
  return Object.fromEntries(Object.entries(value).filter(([, item]) => typeof item === 'string')) as Record<string, string>
}

// Relative addresses are read against the catalogue's file host.
function address(value: unknown, base: string): string {
  const raw = text(value).trim()
  if (raw === '') return ''
  try {
    return new URL(raw, base).href
  } catch {
    return raw
  }
}

// The page itself fetches README files and pictures: web addresses only.
function webAddress(value: unknown, base: string): string {
  const resolved = address(value, base)
  return isWebAddress(resolved) ? resolved : ''
}

// Entries without an id cannot be installed or told apart and are left out.
export function parseCatalog(document: unknown, base: string): MarketEntry[] {
  const list = (document as { plugins?: unknown } | null)?.plugins
  if (!Array.isArray(list)) return []
  const entries: MarketEntry[] = []
  for (const item of list) {
    if (!item || typeof item !== 'object') continue
    const raw = item as Record<string, unknown>
    const id = text(raw.id)
    if (id === '') continue
    entries.push({
      id,
      name: text(raw.name) || id,
      nameI18n: textMap(raw.nameI18n),
      description: text(raw.description),
      descriptionI18n: textMap(raw.descriptionI18n),
      version: text(raw.version),
      runtime: text(raw.runtime),
      kind: text(raw.kind),
      capabilities: texts(raw.capabilities),
      platforms: texts(raw.platforms),
      arches: texts(raw.arches),
      author: text(raw.author),
      license: text(raw.license),
      homepage: text(raw.homepage).trim(),
      previewUrl: webAddress(raw.previewUrl, base),
      readmeUrl: webAddress(raw.readmeUrl, base),
      manifestUrl: address(raw.manifestUrl, base),
      downloadUrl: address(raw.downloadUrl, base),
    })
  }
  return entries
}

export function entryName(entry: MarketEntry, language: string): string {
  return pickLocalized(entry.nameI18n, language) || entry.name
}

export function entryDescription(entry: MarketEntry, language: string): string {
  return pickLocalized(entry.descriptionI18n, language) || entry.description || ''
}

// The entries of the kind that match the query; those with a description in the
// interface language first, each group in catalogue order.
export function shownEntries(entries: readonly MarketEntry[], query: string, kind: MarketKind, language: string): MarketEntry[] {
  const needle = query.trim().toLowerCase()
  const matches = entries.filter((entry) => {
    if (kind !== 'all' && entry.kind !== kind) return false
    if (needle === '') return true
    if (entry.name.toLowerCase().includes(needle) || entry.id.toLowerCase().includes(needle)) return true
    return `${entryDescription(entry, language)}\n${entryName(entry, language)}`.toLowerCase().includes(needle)
  })
  const local = (entry: MarketEntry) => Boolean(pickLocalized(entry.descriptionI18n, language))
  return [...matches.filter(local), ...matches.filter((entry) => !local(entry))]
}

// Host and path of a homepage, without trailing slashes.
export function homepageLabel(url: string): string {
  try {
    const parsed = new URL(url)
    if (parsed.host !== '') return (parsed.host + parsed.pathname).replace(/\/+$/, '')
  } catch {
    // Not an address: shown as written, less its scheme.
  }
  return url.replace(/^[a-z][a-z\d+.-]*:\/\//i, '').replace(/\/+$/, '')
}

// Only web addresses from the catalogue go to the system browser.
export function isWebAddress(url: string): boolean {
  try {
    const { protocol } = new URL(url)
    return protocol === 'http:' || protocol === 'https:'
  } catch {
    return false
  }
}

export function progressPercent(downloaded: number, total: number): number {
  return Math.round((downloaded / total) * 100)
}
