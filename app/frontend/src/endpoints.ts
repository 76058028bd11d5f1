// The outside addresses the windows open. One place, so a fork or a mirror
// changes them together.
const site = 'https://sonvex.app'
const repository = 'https://github.com/sonvex/sonvex'

export const endpoints = {
  website: site,
  faq: `${site}/docs/faq`,
  quickStart: `${site}/docs/quick-start`,
  videoGuide: `${site}/docs/video`,
  faqDocument: `${repository}/blob/main/docs/FAQ.md`,
  repository,
  newIssue: `${repository}/issues/new`,
  latestRelease: `${repository}/releases/latest`,
  windowsInstalledApps: 'ms-settings:appsfeatures',
} as const

// The theme library: the raw file host holding index.json and the theme folders,
// the repository page and its contribution guide. A test build's shell hands the
// page replacements (window.__SONVEX_ENDPOINTS__) so the library can be a fixture.
const themeRepository = 'https://github.com/sonvex/sonvex-themes'

function replaced(key: string, fallback: string): string {
  const given = (globalThis as { __SONVEX_ENDPOINTS__?: Record<string, unknown> }).__SONVEX_ENDPOINTS__?.[key]
  return typeof given === 'string' && given !== '' ? given : fallback
}

export const themeLibrary = {
  rawRoot: replaced('themeLibraryRaw', 'https://raw.githubusercontent.com/sonvex/sonvex-themes/main'),
  repository: replaced('themeLibraryRepository', themeRepository),
  contributionGuide: replaced('themeLibraryGuide', `${themeRepository}/blob/main/CONTRIBUTING.md`),
} as const
