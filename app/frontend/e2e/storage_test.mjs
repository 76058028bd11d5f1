import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency, launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

let browser
let server
before(async () => {
  server = await serveDist()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.close()
})

const statusText = (page) => page.evaluate(() => document.querySelector('.window-status').textContent)

describe('shared state', { concurrency }, () => {
  it('a language chosen in one window switches the others without a reload', async () => {
    const context = await newContext(browser)
    const main = await openView(context, server.url, '')
    const settings = await openView(context, server.url, '#/settings')
    assert.equal(await statusText(main), 'Ready')
    await run(settings, `localStorage.setItem('sonvex_language', 'lzh')`)
    await main.waitForFunction(() => document.querySelector('.window-status').textContent !== 'Ready')
    assert.equal(await statusText(main), '就绪')
    // A removed key follows the system language again.
    await run(settings, `localStorage.removeItem('sonvex_language')`)
    await main.waitForFunction(() => document.querySelector('.window-status').textContent === 'Ready')
    await context.close()
  })

  it('a stored language is shown from the first paint', async () => {
    const context = await newContext(browser)
    const page = await openView(context, server.url, '#/settings', { storage: { sonvex_language: 'cat' } })
    assert.equal(await page.evaluate(() => document.querySelector('.settings-brand').textContent), '设置喵~')
    await context.close()
  })

  it('a first start writes the bound keys and leaves the read-only ones absent', async () => {
    const context = await newContext(browser)
    const page = await openView(context, server.url, '')
    const stored = await run(page, `await fake.waitFor('page_ready'); return { ...localStorage }`)
    const expected = {
      sonvex_pocket_mode: 'false',
      sonvex_color_mode: 'auto',
      sonvex_theme_v2_mode: 'system',
      sonvex_theme_v2_color: 'theme-blue',
      sonvex_theme_v2_ui_style: 'style-default',
      sonvex_theme_v2_custom_h: '215',
      sonvex_theme_v2_custom_s: '35',
      sonvex_theme_v2_custom_l: '55',
      sonvex_theme_v2_variant: 'TonalSpot',
      sonvex_theme_v2_css: '',
      sonvex_theme_v2_css_enabled: 'true',
      sonvex_theme_v2_installed_id: '',
      sonvex_theme_v2_installed_css: '',
      sonvex_theme_v2_installed_controls_color: 'true',
      sonvex_theme_v2_system_hex: '#5b7cfa',
      sonvex_theme_v2_system_supported: 'false',
      sonvex_theme_v2_system_source: 'fallback',
    }
    for (const [key, value] of Object.entries(expected)) assert.equal(stored[key], value, key)
    for (const key of [
      'sonvex_language',
      'sonvex_remember_close_action',
      'sonvex_onboarding_completed',
      'sonvex_settings_request',
    ]) {
      assert.equal(key in stored, false, key)
    }
    await context.close()
  })

  it('stored garbage reads as the default', async () => {
    const context = await newContext(browser)
    const page = await openView(context, server.url, '', {
      storage: { sonvex_theme_v2_custom_h: 'NaN', sonvex_theme_v2_mode: 'custom' },
    })
    const primary = await run(
      page,
      `return getComputedStyle(document.documentElement).getPropertyValue('--primary').trim()`,
    )
    assert.equal(primary, '215 35% 55%')
    await context.close()
  })
})
