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

async function open(hash, { storage, ...options } = {}) {
  const context = await newContext(browser, options)
  const page = await openView(context, server.url, hash, { storage })
  return { context, page }
}

describe('theme engine', { concurrency }, () => {
  it('puts its classes on html and its three style elements last in the head, in order', async () => {
    const { context, page } = await open('', {
      storage: { sonvex_theme_v2_mode: 'preset', sonvex_theme_v2_color: 'theme-rose', sonvex_theme_v2_ui_style: 'style-glass' },
    })
    const seen = await run(
      page,
      `return { classes: [...document.documentElement.classList].sort(),
                styles: [...document.head.children].slice(-3).map((e) => e.tagName + '#' + e.id) }`,
    )
    assert.deepEqual(seen.classes, [
      'light',
      'platform-linux',
      'style-glass',
      'theme-color-rose',
      'theme-mode-preset',
      'theme-rose',
    ])
    assert.deepEqual(seen.styles, [
      'STYLE#sonvex-theme-tokens',
      'STYLE#sonvex-theme-package-css',
      'STYLE#sonvex-user-custom-css',
    ])
    await context.close()
  })

  it('applies a change made in the other window, custom sheet switch included', async () => {
    const { context, page: main } = await open('', { storage: { sonvex_theme_v2_css: 'body { color: red; }' } })
    const settings = await openView(context, server.url, '#/settings')
    assert.equal(await run(main, `return document.getElementById('sonvex-user-custom-css').textContent`), 'body { color: red; }')
    await run(settings, `localStorage.setItem('sonvex_theme_v2_css_enabled', 'false'); localStorage.setItem('sonvex_color_mode', 'dark')`)
    await main.waitForFunction(() => document.documentElement.classList.contains('dark'))
    await main.waitForFunction(() => document.getElementById('sonvex-user-custom-css').textContent === '')
    assert.equal(await run(main, `return localStorage.getItem('sonvex_theme_v2_css')`), 'body { color: red; }')
    await context.close()
  })

  const exports = [
    ['the blue preset in light mode', { sonvex_theme_v2_mode: 'preset', sonvex_theme_v2_color: 'theme-blue' }, {}, '#6486b4', '215 35% 55%'],
    ['system mode with the fallback accent', {}, {}, '#5c7bfa', '228 94% 67%'],
    [
      'system mode with a reported accent',
      {},
      { get_system_accent_color: { hex: '#0af', source: 'windows-dwm', supported: true } },
      '#00aaff',
      '200 100% 50%',
    ],
  ]
  for (const [name, storage, answers, primary, token] of exports) {
    it(`exports ${name}`, async () => {
      const { context, page } = await open('', { storage, answers })
      const seen = await run(
        page,
        `await fake.waitFor('get_system_accent_color')
         const wanted = ${JSON.stringify(primary)}
         const deadline = Date.now() + 60000
         while (!fake.calls.some((c) => c.name === 'save_theme_colors' && c.args.primary === wanted)) {
           if (Date.now() > deadline) break
           await new Promise((r) => requestAnimationFrame(r))
         }
         const last = fake.calls.filter((c) => c.name === 'save_theme_colors').at(-1)
         return { colors: last.args, token: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim() }`,
      )
      assert.equal(seen.token, token)
      assert.equal(seen.colors.primary, primary)
      for (const value of Object.values(seen.colors)) assert.match(value, /^#[0-9a-f]{6}$/)
      assert.deepEqual(Object.keys(seen.colors), ['primary', 'secondary', 'tertiary', 'surface', 'surfaceVariant', 'onSurface', 'error'])
      await context.close()
    })
  }

  it('asks for the accent once while a request runs, whatever focus and mode do', async () => {
    const { context, page } = await open('', {
      answers: {
        get_system_accent_color: () =>
          new Promise((resolve) => {
            window.releaseAccent = () => resolve({ hex: '#00ff00', source: 'windows-dwm', supported: true })
          }),
      },
    })
    const seen = await run(
      page,
      `await fake.waitFor('get_system_accent_color')
       const count = () => fake.calls.filter((c) => c.name === 'get_system_accent_color').length
       fake.emit('shell:focus-changed', { focused: true })
       localStorage.setItem('sonvex_theme_v2_mode', 'preset')
       window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_theme_v2_mode', newValue: 'preset' }))
       await new Promise((r) => requestAnimationFrame(r))
       localStorage.setItem('sonvex_theme_v2_mode', 'system')
       window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_theme_v2_mode', newValue: 'system' }))
       fake.emit('shell:focus-changed', { focused: true })
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
       const during = count()
       window.releaseAccent()
       while (localStorage.getItem('sonvex_theme_v2_system_hex') !== '#00ff00') await new Promise((r) => requestAnimationFrame(r))
       // Once it has ended, a focus gain in system mode asks again.
       fake.emit('shell:focus-changed', { focused: true })
       while (count() < 2) await new Promise((r) => requestAnimationFrame(r))
       return { during, classes: document.documentElement.className }`,
    )
    assert.equal(seen.during, 1)
    assert.doesNotMatch(seen.classes, /system-accent-unavailable/)
    await context.close()
  })

  it('a rejected accent request falls back to blue-violet and logs', async () => {
    const { context, page } = await open('', { rejects: { get_system_accent_color: 'no accent here' } })
    const warnings = []
    page.on('console', (message) => message.type() === 'warning' && warnings.push(message.text()))
    await page.reload()
    await page.waitForSelector('html[data-view]', { state: 'attached' })
    await page.waitForFunction(() => document.documentElement.classList.contains('system-accent-unavailable'))
    await page.waitForFunction(() => localStorage.getItem('sonvex_theme_v2_system_source') === 'fallback')
    assert.ok(warnings.some((text) => text.startsWith('System accent color is unavailable:')), warnings.join('\n'))
    await context.close()
  })
})
