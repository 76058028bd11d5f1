// The outside addresses the windows open. One place, so a fork or a mirror
// changes them together.
const site = 'https://sonvex.app'
const repository = 'https://github.com/sonvex/sonvex'
const pluginRepository = 'https://github.com/sonvex/Sonvex-Plugins'

// Tests point the outside services at a loopback server by setting this before
// the page's scripts run.
const overrides = (globalThis as { __sonvexEndpoints?: Record<string, string> }).__sonvexEndpoints ?? {}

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
  marketCatalog: overrides.marketCatalog ?? 'https://sonvex.github.io/Sonvex-Plugins/market.json',
  // Relative README and picture addresses of the catalogue resolve against this.
  marketFiles: overrides.marketFiles ?? 'https://raw.githubusercontent.com/sonvex/Sonvex-Plugins/main/',
  marketContributing: `${pluginRepository}/blob/main/CONTRIBUTING.md`,
} as const
