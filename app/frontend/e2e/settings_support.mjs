// Shared by the settings window's browser tests: one browser per test file, a
// context per test, and helpers that run inside the page.
import { after, before } from 'node:test'
import { launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

export function useBrowser() {
  const state = {}
  before(async () => {
    state.server = await serveDist()
    // Scroll bars take room, as in the shell's web view.
    state.browser = await launchBrowser({ ignoreDefaultArgs: ['--hide-scrollbars'] })
  })
  after(async () => {
    await state.browser?.close()
    await state.server?.close()
  })
  // A fresh program run with one window at the hash; more windows share its storage.
  state.open = async (hash, { storage, ...options } = {}) => {
    const context = await newContext(state.browser, options)
    const page = await openView(context, state.server.url, hash, { storage })
    await page.setViewportSize({ width: 1000, height: 680 })
    const another = (next) => openView(context, state.server.url, next)
    return { context, page, another }
  }
  return state
}

// Helpers in scope of every page script: waits are for conditions, never for time.
const prelude = `
const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
const until = async (test) => { for (;;) { const v = await test(); if (v) return v; await frame() } }
const $ = (selector) => document.querySelector(selector)
const $$ = (selector) => [...document.querySelectorAll(selector)]
const calls = (name) => fake.calls.filter((c) => c.name === name)
const text = (selector) => $(selector)?.textContent.trim()
const show = async (id) => { $('.settings-nav-item[data-id="' + id + '"]').click(); return until(() => $('[data-section-body="' + id + '"]')) }
const choose = async (root, value) => {
  $(root + ' [role="combobox"]').click()
  await frame()
  $(root + ' [role="option"][data-value="' + value + '"]').click()
  await frame()
}
const settled = async () => { await frame(); await frame() }
`

export function inPage(page, body, options) {
  return run(page, prelude + body, options)
}

// The answer of one list_plugins call in the fake, with defaults filled in.
export function plugin(id, fields = {}) {
  return {
    id,
    name: id.toUpperCase(),
    version: '1.0.0',
    runtime: 'wasm',
    kind: 'utility',
    capabilities: [],
    ui: null,
    dsp: null,
    enabled: true,
    loaded: true,
    dspNode: false,
    error: null,
    ...fields,
  }
}
