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
