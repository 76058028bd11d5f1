// Serves the built pages on loopback and opens them in Chromium with the fake bridge.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import { createRequire } from 'node:module'
import { availableParallelism } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
const fakeBridge = path.join(here, 'fake-bridge.js')

// How many tests of one describe run side by side, each in its own context of the
// file's browser. Two files run at once and a loading page keeps about a core and a
// half busy, so a file gets a third of the cores; SONVEX_E2E_CONCURRENCY overrides.
export const concurrency = Number(process.env.SONVEX_E2E_CONCURRENCY) || Math.max(1, Math.round(availableParallelism() / 3))

export function distDir() {
  return process.env.SONVEX_FRONTEND_DIST || path.resolve(here, '../../../build/frontend/dist')
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

export async function serveDist(dir = distDir()) {
  if (!existsSync(path.join(dir, 'index.html'))) throw new Error(`${dir}/index.html is missing: build the front end first`)
  const server = createServer(async (request, response) => {
    const pathname = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname)
    const file = path.resolve(dir, '.' + (pathname === '/' ? '/index.html' : pathname))
    if (!file.startsWith(path.resolve(dir) + path.sep)) {
      response.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      response.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' }).end(body)
    } catch {
      response.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) }
}

// Chromium reads only the last --disable-features, so ours replaces Playwright's and
// repeats its list, as playwright-core 1.66.0 has it.
const playwrightDisabled = [
  'AvoidUnnecessaryBeforeUnloadCheckSync',
  'DestroyProfileOnBrowserClose',
  'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable',
  'LensOverlay',
  'MediaRouter',
  'PaintHolding',
  'SuppressFullscreenFromUnfocusedView',
  'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin',
  'OptimizationHints',
  'NetworkTimeServiceQuerying',
  'AimEnabled',
  'PreconnectToSearch',
  'msForceBrowserSignIn',
  'msEdgeUpdateLaunchServicesPreferredVersion',
].join(',')
const playwrightVersion = createRequire(import.meta.url)('playwright-core/package.json').version
if (playwrightVersion !== '1.66.0') throw new Error(`playwright-core ${playwrightVersion}: copy its disabled features into harness.mjs`)

// `options` go to the launch as well (for example ignoreDefaultArgs).
export function launchBrowser({ ignoreDefaultArgs = [], ...options } = {}) {
  return chromium.launch({
    ...options,
    executablePath: process.env.SONVEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: [...ignoreDefaultArgs, `--disable-features=${playwrightDisabled}`],
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Every context is a window of its own, and each window would load the address
      // bar's pop-up pages in two more renderers: a third of a page's cost.
      `--disable-features=${playwrightDisabled},WebUIOmniboxPopup,WebUIOmniboxAimPopup`,
    ],
  })
}

export const userAgents = {
  linux: {
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15',
    platform: 'Linux x86_64',
  },
  windows: {
    userAgent:
      'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0',
    platform: 'Win32',
  },
  macos: {
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15',
    platform: 'MacIntel',
  },
}

// A fresh context as one run of the program: every page in it shares local storage.
// `credentials` seed the fake credential store; `endpoints` replace outside addresses.
export async function newContext(
  browser,
  { ua = 'linux', answers = {}, rejects = {}, credentials = {}, endpoints, reducedMotion, locale } = {},
) {
  const agent = userAgents[ua]
  if (!agent) throw new Error(`unknown user agent ${ua}`)
  const context = await browser.newContext({
    userAgent: agent.userAgent,
    reducedMotion: reducedMotion ? 'reduce' : 'no-preference',
    locale: locale || 'en-US',
  })
  // Deadlines for things that never come, with room for a machine busy with other work.
  context.setDefaultTimeout(60000)
  await context.addInitScript((platform) => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform, configurable: true })
  }, agent.platform)
  // Functions cannot cross into the page; answers given as functions travel as source.
  const plain = {}
  const scripted = {}
  for (const [name, value] of Object.entries(answers)) {
    if (typeof value === 'function') scripted[name] = value.toString()
    else plain[name] = value
  }
  await context.addInitScript(
    ({ plain, scripted, rejects, credentials, endpoints }) => {
      const answers = { ...plain }
      for (const [name, source] of Object.entries(scripted)) answers[name] = (0, eval)(`(${source})`)
      globalThis.__sonvexFakeSetup = { answers, rejects, credentials }
      if (endpoints) globalThis.__SONVEX_ENDPOINTS__ = endpoints
    },
    { plain, scripted, rejects, credentials, endpoints: endpoints ?? null },
  )
  await context.addInitScript({ path: fakeBridge })
  return context
}

// Opens index.html with the hash and waits until the view has painted once.
// `storage` is written to local storage before the page's own scripts run: done
// in the page itself, since a page of its own per test costs a renderer.
export async function openView(context, baseUrl, hash = '', { timeout = 60000, storage } = {}) {
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(error.message))
  page.errors = errors
  const seed =
    storage && Object.keys(storage).length > 0
      ? await page.addInitScript(
          ({ origin, entries }) => {
            if (window !== window.top || location.origin !== origin) return
            for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value)
          },
          { origin: new URL(baseUrl).origin, entries: storage },
        )
      : null
  await page.goto(`${baseUrl}/index.html${hash}`)
  // Only the first document: a reload must find what the page stored since.
  await seed?.dispose()
  await page.waitForSelector('html[data-view]', { state: 'attached', timeout })
  return page
}

// Runs the text as the body of an async function with `fake` in scope; gives up
// after `timeout` ms so a condition that never comes fails the test.
export async function run(page, body, { timeout = 120000 } = {}) {
  let timer
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the page script did not finish within ${timeout} ms`)), timeout)
  })
  try {
    return await Promise.race([
      page.evaluate(async (source) => {
        const fn = new Function('fake', `return (async () => {\n${source}\n})()`)
        return await fn(window.fake)
      }, body),
      deadline,
    ])
  } finally {
    clearTimeout(timer)
  }
}

// Answers the page's own question and notice boxes as they open: each takes the next
// of `answers` (true confirms, false cancels; true once they run out). `seen()` gives
// what was shown, [kind, title, message] each, and any raw box of the web view
// as ['raw ' + type, '', message], which the pages must no longer use.
export async function answerBoxes(page, answers = []) {
  const raw = []
  page.on('dialog', (dialog) => {
    raw.push(['raw ' + dialog.type(), '', dialog.message()])
    void dialog.dismiss()
  })
  await page.evaluate((queued) => {
    window.__boxesSeen = []
    const pending = [...queued]
    const take = () => {
      const box = document.querySelector('.message-box-backdrop:not([data-answered])')
      if (!box) return
      box.setAttribute('data-answered', '')
      const answer = pending.length > 0 ? pending.shift() : true
      window.__boxesSeen.push([box.dataset.kind, box.querySelector('.message-box-title').textContent.trim(), box.querySelector('.message-box-text').textContent])
      const button = box.querySelector(answer || box.dataset.kind === 'notice' ? '.message-box-confirm' : '.message-box-cancel')
      setTimeout(() => button.click(), 0)
    }
    new MutationObserver(take).observe(document.body, { childList: true, subtree: true })
    take()
  }, answers)
  return { seen: async () => [...(await page.evaluate(() => window.__boxesSeen)), ...raw] }
}
