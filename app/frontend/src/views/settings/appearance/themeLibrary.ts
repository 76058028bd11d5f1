// The theme library: its catalogue, where a theme's files live, and the download of
// one theme (manifest and stylesheet) before the back end stores it.
import { themeLibrary } from '../../../endpoints'

export interface ThemeRecord {
  id: string
  name: string
  version: string
  author: string
  description: string
  preview?: unknown
  resourceUrl?: unknown
  entry?: unknown
  controlsThemeColor?: unknown
  [field: string]: unknown
}

export interface ThemeCatalog {
  version: number
  themes: ThemeRecord[]
}

export interface DownloadedTheme {
  record: ThemeRecord
  css: string
}

const required = ['id', 'name', 'version', 'author', 'description'] as const

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function isThemeRecord(value: unknown): value is ThemeRecord {
  return isObject(value) && required.every((field) => typeof value[field] === 'string')
}

export function textField(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

// Entries that lack one of the required texts are dropped without a word.
export function parseThemeCatalog(body: unknown): ThemeCatalog {
  if (!isObject(body)) throw new Error('Invalid theme catalog')
  const version = typeof body.version === 'number' && Number.isFinite(body.version) ? body.version : 1
  const themes = Array.isArray(body.themes) ? body.themes.filter(isThemeRecord) : []
  return { version, themes }
}

const absolute = /^https?:\/\//i

// Null when there is no path or the address does not parse.
export function resolveThemeResource(
  record: Pick<ThemeRecord, 'id' | 'resourceUrl'>,
  path: string | undefined | null,
  rawRoot: string = themeLibrary.rawRoot,
): string | null {
  if (!path) return null
  if (absolute.test(path)) return path
  let base = textField(record.resourceUrl).trim() || `theme/${record.id}`
  if (!absolute.test(base)) base = `${rawRoot.replace(/\/+$/, '')}/${base.replace(/^\/+|\/+$/g, '')}`
  // One slash before the path, even when the given folder already ends in one.
  try {
    return new URL(path.replace(/^\/+/, ''), `${base.replace(/\/+$/, '')}/`).toString()
  } catch {
    return null
  }
}

// The theme's folder in the repository's main branch.
export function themeSourcePage(id: string, repository: string = themeLibrary.repository): string {
  return `${repository}/tree/main/theme/${encodeURIComponent(id)}`
}

type Fetch = typeof fetch

// Every read bypasses the caches: the library changes under the same addresses.
async function fetchOk(fetcher: Fetch, url: string, what: string): Promise<Response> {
  const response = await fetcher(url, { cache: 'no-store' })
  if (!response.ok) throw new Error(`${what}: HTTP ${response.status}`)
  return response
}

export async function loadThemeCatalog(fetcher: Fetch = fetch, rawRoot: string = themeLibrary.rawRoot): Promise<ThemeCatalog> {
  const response = await fetcher(`${rawRoot.replace(/\/+$/, '')}/index.json`, { cache: 'no-store' })
  if (!response.ok) throw new Error(`HTTP ${response.status}`)
  let body: unknown
  try {
    body = await response.json()
  } catch {
    throw new Error('Invalid theme catalog')
  }
  return parseThemeCatalog(body)
}

export async function downloadTheme(entry: ThemeRecord, fetcher: Fetch = fetch): Promise<DownloadedTheme> {
  const manifestUrl = resolveThemeResource(entry, 'manifest.json')
  if (!manifestUrl) throw new Error('Theme manifest URL is missing')
  const manifestResponse = await fetchOk(fetcher, manifestUrl, 'manifest')
  let manifest: unknown
  try {
    manifest = await manifestResponse.json()
  } catch {
    throw new Error('Invalid theme manifest')
  }
  if (!isThemeRecord(manifest)) throw new Error('Invalid theme manifest')
  if (manifest.id !== entry.id) throw new Error('Theme manifest id does not match catalog')

  const ownFolder = textField(manifest.resourceUrl).trim()
  const record: ThemeRecord = { ...entry, ...manifest, resourceUrl: ownFolder ? manifest.resourceUrl : entry.resourceUrl }
  if (record.resourceUrl === undefined) delete record.resourceUrl
  const stylesheet = textField(record.entry) || 'theme.css'
  if (!/\.css$/i.test(stylesheet)) throw new Error('Theme entry must be a CSS file')

  const cssUrl = resolveThemeResource(record, stylesheet)
  if (!cssUrl) throw new Error('Theme CSS URL is missing')
  const css = await (await fetchOk(fetcher, cssUrl, 'theme css')).text()
  if (css.trim() === '') throw new Error('Theme CSS is empty')
  return { record, css }
}
