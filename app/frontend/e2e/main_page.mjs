// Opening the main window with the fake bridge, and the page-side helpers its tests share.
import { launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

// Page-side helpers, put in front of each test's script.
export const helpers = `
const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
const until = async (cond) => { while (!(await cond())) await frame() }
const callsOf = (name) => fake.calls.filter((c) => c.name === name)
const count = (name) => callsOf(name).length
const untilCount = (name, n) => until(() => count(name) >= n)
const $ = (selector) => document.querySelector(selector)
const click = (selector) => { const el = $(selector); if (!el) throw new Error('missing ' + selector); el.click() }
const text = (selector) => $(selector)?.textContent.trim() ?? null
const status = () => text('.window-status')
const untilStatus = (title) => until(() => status() === title)
const settled = async () => { await frame(); await frame() }
const notifications = () => callsOf('notification_send').map((c) => c.args.body)
const commands = () => fake.calls.filter((c) => c.kind === 'invoke').map((c) => c.name)
`

export function mainWindowSuite() {
  const state = {}
  state.start = async () => {
    state.server = await serveDist()
    state.browser = await launchBrowser()
  }
  state.stop = async () => {
    await state.browser?.close()
    await state.server?.close()
  }
  // The guide is done unless a test asks for a first start.
  state.open = async ({ storage = {}, firstRun = false, hash = '', ...options } = {}) => {
    const context = await newContext(state.browser, options)
    const page = await openView(context, state.server.url, hash, {
      storage: firstRun ? storage : { sonvex_onboarding_completed: 'true', ...storage },
    })
    page.on('dialog', (dialog) => (page.answerDialog ? page.answerDialog(dialog) : dialog.accept()))
    return { context, page, run: (body, runOptions) => run(page, helpers + body, runOptions) }
  }
  return state
}

// Until the mount sequence has asked for the server's state.
export const mounted = `await untilCount('get_streaming_status', 1); await untilCount('set_app_menu', 1); await settled()`

// The server preferences as the back end answers them, with some members changed.
export function serverPrefs(changes = {}) {
  return {
    port: 8554,
    webPort: 8443,
    webAllowedOrigins: [],
    mode: 'wifi',
    bindAddress: '0.0.0.0',
    autoBind: true,
    outputDevice: '',
    muteSync: true,
    ...changes,
  }
}
