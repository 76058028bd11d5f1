// The outside addresses the windows open. One place, so a fork or a mirror
// changes them together.
const site = 'https://sonvex.app'
const repository = 'https://github.com/sonvex/sonvex'
const pluginRepository = 'https://github.com/sonvex/Sonvex-Plugins'

// A test build's shell hands the page replacements for outside addresses
// (window.__SONVEX_ENDPOINTS__) so they can be fixtures.
function replaced(key: string, fallback: string): string {
  const given = (globalThis as { __SONVEX_ENDPOINTS__?: Record<string, unknown> }).__SONVEX_ENDPOINTS__?.[key]
  return typeof given === 'string' && given !== '' ? given : fallback
}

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
  marketCatalog: replaced('marketCatalog', 'https://sonvex.github.io/Sonvex-Plugins/market.json'),
  // Relative README and picture addresses of the catalogue resolve against this.
  marketFiles: replaced('marketFiles', 'https://raw.githubusercontent.com/sonvex/Sonvex-Plugins/main/'),
  marketContributing: `${pluginRepository}/blob/main/CONTRIBUTING.md`,
} as const

// The About section's outside services.
export const aboutEndpoints = {
  contributors: replaced('contributors', 'https://api.github.com/repos/sonvex/sonvex/contributors'),
  sponsorPage: replaced('sponsorPage', 'https://afdian.com/a/quillmar'),
  mirrorGuideZh: replaced('mirrorGuideZh', 'https://mirrorchyan.com/zh/get-start'),
  mirrorGuideEn: replaced('mirrorGuideEn', 'https://mirrorchyan.com/en/get-start'),
} as const

// The theme library: the raw file host holding index.json and the theme folders,
// the repository page and its contribution guide.
const themeRepository = 'https://github.com/sonvex/sonvex-themes'

export const themeLibrary = {
  rawRoot: replaced('themeLibraryRaw', 'https://raw.githubusercontent.com/sonvex/sonvex-themes/main'),
  repository: replaced('themeLibraryRepository', themeRepository),
  contributionGuide: replaced('themeLibraryGuide', `${themeRepository}/blob/main/CONTRIBUTING.md`),
} as const
