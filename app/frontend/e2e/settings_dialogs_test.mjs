// The settings window's dialogs and texts: Escape closes them, every switch has a
// name, the About rows speak the interface language, a list that cannot be fetched
// shows one offline state with one Retry, and a link that cannot open says so.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { answerBoxes, concurrency } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()
const escape = `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`
// Nothing listens on the discard port of loopback: every fetch fails at once.
const nowhere = 'http://127.0.0.1:9'

describe('settings dialogs', { concurrency }, () => {
  it('Escape closes the chain dialog and the plugin logs; every switch of every section has a name', async () => {
    const { context, page } = await browser.open('#/settings', { answers: { list_plugins: [plugin('pad')] } })
    const seen = await inPage(
      page,
      `const unnamed = []
       for (const id of ['general', 'audio', 'appearance', 'plugins', 'about']) {
         await show(id)
         await settled()
         for (const s of $$('[role="switch"]')) if (!(s.getAttribute('aria-label') ?? '').trim()) unnamed.push(id)
       }
       await show('audio')
       $('.chain-card').click()
       await until(() => $('.chain-dialog'))
       ${escape}
       await until(() => !$('.chain-dialog'))
       await show('plugins')
       await until(() => $('.plugin-card[data-id="pad"] .plugin-open-logs'))
       $('.plugin-card[data-id="pad"] .plugin-open-logs').click()
       await until(() => $('.plugin-details'))
       ${escape}
       await until(() => !$('.plugin-details'))
       return { unnamed, general: $$('.general-section [role="switch"]').length }`,
    )
    assert.deepEqual(seen.unnamed, [])
    await context.close()
  })

  it('the About rows and <html lang> follow the language', async () => {
    const { context, page } = await browser.open('#/settings', {
      storage: { sonvex_language: 'zh' },
      // No path yet: the placeholder shows.
      answers: { get_log_path: () => new Promise(() => {}) },
    })
    const seen = await inPage(
      page,
      `await show('about')
       await settled()
       return { lang: document.documentElement.lang, rows: $$('.about-row-title').map((e) => e.textContent.trim()),
                placeholder: text('.about-log-path') }`,
    )
    assert.equal(seen.lang, 'zh-CN')
    for (const row of seen.rows) assert.doesNotMatch(row, /^(Developer|GitHub Repository|Application Version)$/)
    assert.ok(seen.rows.includes('开发者') && seen.rows.includes('应用版本'), seen.rows.join('|'))
    assert.equal(seen.placeholder, '导出调试日志文件')
    await context.close()
  })

  it("market, theme library and contributors offline: the same state and Retry, never the web view's own text", async () => {
    const endpoints = { marketCatalog: `${nowhere}/market.json`, themeLibraryRaw: nowhere, contributors: `${nowhere}/contributors` }
    const { context, page } = await browser.open('#/settings', { endpoints })
    const seen = await inPage(
      page,
      `const state = (root) => ({ offline: $(root + ' .load-failure')?.dataset.offline, text: text(root + ' .load-failure'),
                                   retries: $$(root + ' .load-failure-retry').length })
       await show('plugins')
       $('[data-action="open-market"]').click()
       await until(() => $('.plugin-market .load-failure'))
       const market = state('.plugin-market')
       $('.plugin-market .market-close').click()
       await show('appearance')
       $('.theme-library-open').click()
       await until(() => $('.theme-catalog-failed'))
       const themes = { offline: $('.theme-catalog-failed').dataset.offline, text: text('.theme-catalog-failed'), retries: $$('.theme-catalog-retry').length }
       $('.theme-catalog-close').click()
       await show('about')
       $('.about-contributors').click()
       await until(() => $('.contributors-error'))
       const contributors = { offline: $('.contributors-error').dataset.offline, text: text('.contributors-error'), retries: $$('.contributors-error .load-failure-retry').length }
       return { market, themes, contributors }`,
    )
    const offline = { offline: 'true', text: 'No connectionThe internet cannot be reached. Check your connection and try again.Retry', retries: 1 }
    assert.deepEqual(seen, { market: offline, themes: offline, contributors: offline })
    await context.close()
  })

  it('a link that no program can open is told, with its address', async () => {
    const { context, page } = await browser.open('#/settings', { rejects: { opener_open_url: 'open_url: no browser found' } })
    const boxes = await answerBoxes(page)
    await inPage(page, `await show('about'); $('.about-repository').click(); await until(() => window.__boxesSeen.length === 1)`)
    const [[kind, title, message]] = await boxes.seen()
    assert.deepEqual([kind, title], ['notice', 'Could not open the address'])
    assert.match(message, /^No program could open this address\. Copy it into your browser:\nhttps:\/\/github\.com\//)
    await context.close()
  })
})

describe('custom stylesheet editor', () => {
  it('a late notification of an older text loses nothing of what was typed since', async () => {
    const { context, page } = await browser.open('#/settings')
    await inPage(page, `await show('appearance'); $('.custom-css-open').click(); await until(() => document.activeElement?.closest('.cm-content'))`)
    await page.keyboard.type('.a{}')
    const older = await inPage(page, `return localStorage.getItem('sonvex_theme_v2_css')`)
    await page.keyboard.type('.b{}')
    // As another window's notification of a write it made before the last keystrokes.
    const seen = await inPage(
      page,
      `window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_theme_v2_css', newValue: ${JSON.stringify(older)}, storageArea: localStorage }))
       await settled()
       return { editor: $('.cm-content').textContent, stored: localStorage.getItem('sonvex_theme_v2_css') }`,
    )
    assert.equal(older, '.a{}')
    assert.deepEqual(seen, { editor: '.a{}.b{}', stored: '.a{}.b{}' })
    await context.close()
  })
})
