import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { concurrency } from './harness.mjs'
import { inPage, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

// The theme library on loopback. A test gets a shelf of its own on it, path ->
// [status, body], so tests can run side by side; every answer allows any origin.
const shelves = new Map()
let libraryUrl = ''
let libraryServer
before(async () => {
  libraryServer = createServer((request, response) => {
    const [, name, ...rest] = new URL(request.url, 'http://127.0.0.1').pathname.split('/')
    const shelf = shelves.get(name)
    const path = '/' + rest.join('/')
    shelf?.requests.push(path)
    const [status, body] = shelf?.files.get(path) ?? [404, 'not found']
    response.writeHead(status, { 'access-control-allow-origin': '*', 'content-type': 'text/plain' }).end(body)
  })
  await new Promise((resolve) => libraryServer.listen(0, '127.0.0.1', resolve))
  libraryUrl = `http://127.0.0.1:${libraryServer.address().port}`
})
after(() => new Promise((resolve) => libraryServer.close(resolve)))

function newShelf() {
  const name = `shelf${shelves.size + 1}`
  const shelf = {
    url: `${libraryUrl}/${name}`,
    files: new Map(),
    requests: [],
    publish(folder, manifest, css) {
      if (manifest !== undefined) shelf.files.set(`${folder}/manifest.json`, [200, typeof manifest === 'string' ? manifest : JSON.stringify(manifest)])
      if (css !== undefined) shelf.files.set(`${folder}/theme.css`, [200, css])
    },
    catalogue(themes, version = '2') {
      shelf.files.set('/raw/index.json', [200, JSON.stringify({ version, themes })])
    },
  }
  shelves.set(name, shelf)
  return shelf
}

const endpoints = (shelf) => ({
  themeLibraryRaw: `${shelf.url}/raw`,
  themeLibraryRepository: 'https://themes.example.test/repo',
  themeLibraryGuide: 'https://themes.example.test/repo/guide',
})

const entry = (id, fields = {}) => ({ id, name: id.toUpperCase(), version: '1.0.0', author: 'ann', description: `${id} theme`, ...fields })

async function openAppearance({ shelf = newShelf(), ...options } = {}) {
  const opened = await browser.open('#/settings', { endpoints: endpoints(shelf), ...options })
  await inPage(opened.page, `await show('appearance')`)
  return opened
}

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key)

describe('appearance section', { concurrency }, () => {
  const accents = [
    [{ hex: '#aa5500', source: 'registry', supported: true }, 'System accent applied', 'rgb(170, 85, 0)', 'Source: registry'],
    [{ hex: '', source: 'fallback', supported: false }, 'System accent unavailable; using default blue', 'rgb(91, 124, 250)', 'Source: fallback'],
  ]
  for (const [accent, state, dot, source] of accents) {
    it(`covers the swatches with the system accent (${state}) until a preset is chosen`, async () => {
      const { context, page } = await openAppearance({ answers: { get_system_accent_color: accent } })
      const seen = await inPage(
        page,
        `await until(() => calls('get_system_accent_color').length > 0 && text('.accent-veil-source') === ${JSON.stringify(source)})
         const veil = { state: text('.accent-veil-state'), dot: getComputedStyle($('.accent-veil-dot')).backgroundColor, source: text('.accent-veil-source') }
         await choose('.theme-mode-row', 'preset')
         await settled()
         return { veil, after: !!$('.accent-veil'), mode: localStorage.getItem('sonvex_theme_v2_mode') }`,
      )
      assert.deepEqual(seen, { veil: { state, dot, source }, after: false, mode: 'preset' })
      await context.close()
    })
  }

  it('an active package disables source, swatches and variant under its veil; Disable lets go even when removal fails', async () => {
    const { context, page } = await openAppearance({
      storage: { sonvex_theme_v2_installed_id: 'night', sonvex_theme_v2_installed_css: 'body{}', sonvex_theme_v2_installed_controls_color: 'true' },
      rejects: { remove_installed_theme: 'disk full' },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.package-veil'))
       const veil = { title: text('.package-veil-title'), desc: text('.package-veil-desc'), accent: !!$('.accent-veil'),
                      disabled: $$('.appearance-color-cards button').every((b) => b.matches(':disabled')) }
       $('.package-veil-disable').click()
       await until(() => calls('remove_installed_theme').length === 1 && !$('.package-veil'))
       await until(() => $('.message-box.is-error'))
       await settled()
       return { veil, removed: calls('remove_installed_theme')[0].args, id: localStorage.getItem('sonvex_theme_v2_installed_id'),
                css: $('#sonvex-theme-package-css').textContent, accent: !!$('.accent-veil'), told: text('.message-box-text') }`,
    )
    assert.deepEqual(seen, {
      veil: { title: 'Installed theme is active', desc: 'night controls the theme colors', accent: false, disabled: true },
      removed: { themeId: 'night' },
      id: '',
      css: '',
      accent: true,
      told: '“Installed theme is active” could not be done:\ndisk full',
    })
    await context.close()
  })

  it('lists the presets in order, a swatch chooses its preset, and the variant drop-down stores its value', async () => {
    const { context, page } = await openAppearance()
    const seen = await inPage(
      page,
      `const titles = $$('.theme-swatch').map((s) => s.title)
       $('.theme-swatch[data-value="theme-teal"]').click()
       await until(() => $('.theme-swatch[data-value="theme-teal"]').classList.contains('is-active'))
       await choose('.variant-row', 'FruitSalad')
       return { titles, mode: localStorage.getItem('sonvex_theme_v2_mode'), color: localStorage.getItem('sonvex_theme_v2_color'),
                variant: localStorage.getItem('sonvex_theme_v2_variant'), shown: text('.variant-row .select-value'),
                active: $$('.theme-swatch.is-active').map((s) => s.dataset.value), root: document.documentElement.classList.contains('theme-teal') }`,
    )
    assert.deepEqual(seen, {
      titles: ['Blue', 'Cyan', 'Teal', 'Green', 'Amber', 'Orange', 'Rose', 'Purple', 'Custom Color'],
      mode: 'preset',
      color: 'theme-teal',
      variant: 'FruitSalad',
      shown: 'Fruit Salad',
      active: ['theme-teal'],
      root: true,
    })
    await context.close()
  })

  const colourCases = [
    { name: 'at 35/55 Advanced starts off and moving the hue keeps them', seed: ['120', '35', '55'], advanced: 'false', applied: ['300', '35', '55'] },
    { name: 'a hue of 0 starts at 215', seed: ['0', '35', '55'], advanced: 'false', hue: '215°', applied: ['300', '35', '55'] },
    { name: 'other tones start with Advanced on and survive the hue', seed: ['120', '60', '40'], advanced: 'true', applied: ['300', '60', '40'] },
  ]
  for (const c of colourCases) {
    it(`custom colour: ${c.name}`, async () => {
      const [h, s, l] = c.seed
      const { context, page } = await openAppearance({
        storage: { sonvex_theme_v2_custom_h: h, sonvex_theme_v2_custom_s: s, sonvex_theme_v2_custom_l: l, sonvex_theme_v2_mode: 'preset' },
      })
      const seen = await inPage(
        page,
        `$('.theme-swatch-custom').click()
         await until(() => $('.custom-color-picker'))
         const opened = { mode: localStorage.getItem('sonvex_theme_v2_mode'), advanced: $('.custom-color-advanced-switch').getAttribute('aria-checked'),
                          hue: text('.custom-color-hue-value'), managed: !!$('.custom-color-managed') }
         const hue = $('.custom-color-hue')
         hue.value = '300'
         hue.dispatchEvent(new Event('input', { bubbles: true }))
         await settled()
         $('.custom-color-apply').click()
         await until(() => !$('.custom-color-picker'))
         return { opened, applied: ['h', 's', 'l'].map((k) => localStorage.getItem('sonvex_theme_v2_custom_' + k)),
                  color: localStorage.getItem('sonvex_theme_v2_color'), fill: $('.theme-swatch-custom').style.background }`,
      )
      assert.equal(seen.opened.mode, 'custom')
      assert.equal(seen.opened.advanced, c.advanced)
      assert.equal(seen.opened.managed, c.advanced === 'false')
      if (c.hue) assert.equal(seen.opened.hue, c.hue)
      assert.deepEqual(seen.applied, c.applied)
      assert.equal(seen.color, 'theme-custom')
      assert.match(seen.fill, /^rgb\(/)
      await context.close()
    })
  }

  it('Cancel leaves the colour alone but keeps the custom mode the swatch set', async () => {
    const { context, page } = await openAppearance({ storage: { sonvex_theme_v2_mode: 'preset', sonvex_theme_v2_custom_h: '120' } })
    const seen = await inPage(
      page,
      `$('.theme-swatch-custom').click()
       await until(() => $('.custom-color-picker'))
       const advanced = $('.custom-color-advanced-switch')
       advanced.click()
       await settled()
       $('.custom-color-saturation').value = '80'
       $('.custom-color-saturation').dispatchEvent(new Event('input', { bubbles: true }))
       $('.custom-color-cancel').click()
       await until(() => !$('.custom-color-picker'))
       return [localStorage.getItem('sonvex_theme_v2_mode'), localStorage.getItem('sonvex_theme_v2_custom_s'), localStorage.getItem('sonvex_theme_v2_color')]`,
    )
    assert.deepEqual(seen, ['custom', '35', 'theme-blue'])
    await context.close()
  })
})

describe('custom stylesheet dialog', { concurrency }, () => {
  it('loads its chunk on first opening only, edits with completion and Tab, and reaches every window', async () => {
    const { context, page, another } = await openAppearance()
    const editorChunks = `return performance.getEntriesByType('resource').filter((e) => /CustomCssDialog-[^/]*\\.js/.test(e.name)).length`
    const main = await another('')
    const before = await inPage(page, editorChunks)
    await inPage(page, `$('.custom-css-open').click(); await until(() => document.activeElement?.closest('.cm-content'))`)
    const placeholder = await inPage(page, `return text('.cm-placeholder')`)
    await page.keyboard.press('Tab')
    await page.keyboard.type(':root { --brand: red; }\n.a { color: var(--br')
    // The list may still be the one for a word typed before: wait for the one for "--br".
    const completion = await inPage(
      page,
      `const typed = (list) => [...(list?.querySelector('.cm-completionLabel')?.querySelectorAll('.cm-completionMatchedText') ?? [])].map((m) => m.textContent).join('')
       return (await until(() => typed($('.cm-tooltip-autocomplete')) === '--br' && $('.cm-tooltip-autocomplete'))).textContent`,
    )
    await page.keyboard.press('Escape')
    const css = await stored(page, 'sonvex_theme_v2_css')
    const inMain = await inPage(main, `return (await until(() => $('#sonvex-user-custom-css')?.textContent.includes('--br') && $('#sonvex-user-custom-css'))).textContent`)
    // Closed and opened again: no second fetch of the editor.
    await inPage(page, `$('.custom-css-close').click(); await until(() => !$('.custom-css-dialog')); $('.custom-css-open').click(); await until(() => $('.cm-content'))`)
    assert.equal(before, 0)
    assert.equal(await inPage(page, editorChunks), 1)
    assert.equal(placeholder, '/* Example: rounder cards */\n.surface-card { border-radius: 1.5rem; }')
    assert.match(completion, /--brand/)
    assert.ok(css.startsWith('  :root { --brand: red; }\n') && css.includes('.a { color: var(--br'), JSON.stringify(css))
    assert.equal(inMain, css)
    await context.close()
  })

  it('loads a file (the same one twice), exports as sonvex-theme.css, clears, and applies only while enabled', async () => {
    const { context, page } = await openAppearance({ storage: { sonvex_theme_v2_css: 'a { color: red; }' } })
    await inPage(page, `$('.custom-css-open').click(); await until(() => $('.cm-content'))`)
    const file = { name: 'mine.css', mimeType: 'text/css', buffer: Buffer.from('.surface-card { border-radius: 0; }') }
    await page.setInputFiles('.custom-css-file', file)
    await inPage(page, `await until(() => localStorage.getItem('sonvex_theme_v2_css').startsWith('.surface-card'))`)
    await inPage(page, `$('.custom-css-clear').click(); await settled()`)
    const cleared = await inPage(page, `return [localStorage.getItem('sonvex_theme_v2_css'), !!$('.cm-placeholder')]`)
    await page.setInputFiles('.custom-css-file', file)
    await page.setInputFiles('.custom-css-file', { name: 'blob.css', mimeType: 'text/css', buffer: Buffer.from([0xff, 0xfe, 0x00, 0xc3]) })
    const told = await inPage(
      page,
      `await until(() => $('.message-box.is-error'))
       const told = text('.message-box-text')
       $('.message-box-confirm').click()
       await until(() => !$('.message-box'))
       return told`,
    )
    assert.ok(told.startsWith('“Load from File: blob.css” could not be done:'), told)
    const loaded = await inPage(page, `return [localStorage.getItem('sonvex_theme_v2_css'), $('#sonvex-user-custom-css').textContent]`)

    const exported = async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('.custom-css-export')])
      return [download.suggestedFilename(), await readFile(await download.path(), 'utf8')]
    }
    const full = await exported()
    await inPage(page, `$('.custom-css-enabled input').click(); await settled()`)
    const disabled = await inPage(page, `return [localStorage.getItem('sonvex_theme_v2_css_enabled'), $('#sonvex-user-custom-css').textContent]`)
    await inPage(page, `$('.custom-css-clear').click(); await settled()`)
    const empty = await exported()

    assert.deepEqual(cleared, ['', true])
    assert.deepEqual(loaded, ['.surface-card { border-radius: 0; }', '.surface-card { border-radius: 0; }'])
    assert.deepEqual(full, ['sonvex-theme.css', '.surface-card { border-radius: 0; }'])
    assert.deepEqual(disabled, ['false', ''])
    assert.deepEqual(empty, ['sonvex-theme.css', ''])
    await context.close()
  })
})

describe('theme library', { concurrency }, () => {
  // Installed ids live in the page, so the fake answers them from there.
  const installedAnswers = {
    list_installed_themes: () => JSON.parse(sessionStorage.getItem('installed') ?? '[]'),
    install_theme: ({ themeId, css }) => {
      const ids = JSON.parse(sessionStorage.getItem('installed') ?? '[]')
      sessionStorage.setItem('installed', JSON.stringify([...ids, themeId]))
      sessionStorage.setItem('css:' + themeId, css)
      return null
    },
    get_installed_theme: ({ themeId }) => ({ css: sessionStorage.getItem('css:' + themeId), controlsThemeColor: themeId !== 'dawn' }),
  }

  it('installs from the default and from an absolute folder, switches, and uninstalls the active one in every window', async () => {
    const shelf = newShelf()
    shelf.catalogue([
      entry('night', { preview: 'missing.png' }),
      entry('dawn', { resourceUrl: `${shelf.url}/elsewhere/dawn/`, controlsThemeColor: false }),
      { ...entry('nodesc'), description: undefined },
    ])
    shelf.publish('/raw/theme/night', entry('night'), '.surface-card { color: navy; }')
    shelf.publish('/elsewhere/dawn', entry('dawn', { version: '1.2.0' }), '.surface-card { color: gold; }')
    const { context, page, another } = await openAppearance({ shelf, answers: installedAnswers })
    const seen = await inPage(
      page,
      `$('.theme-library-open').click()
       await until(() => $$('.theme-card').length === 2 && $('.theme-card[data-id="night"] .theme-card-palette'))
       const listed = { count: text('.theme-catalog-count'), ids: $$('.theme-card').map((c) => c.dataset.id), badge: text('.theme-card-version') }
       const card = (id) => '.theme-card[data-id="' + id + '"] '
       $(card('night') + '.theme-card-install').click()
       await until(() => $(card('night') + '.theme-card-switch'))
       const night = { install: calls('install_theme')[0].args, id: localStorage.getItem('sonvex_theme_v2_installed_id'),
                       controls: localStorage.getItem('sonvex_theme_v2_installed_controls_color') }
       $(card('dawn') + '.theme-card-install').click()
       await until(() => $(card('dawn') + '.theme-card-switch'))
       const dawn = { id: localStorage.getItem('sonvex_theme_v2_installed_id'), controls: localStorage.getItem('sonvex_theme_v2_installed_controls_color'),
                      css: $('#sonvex-theme-package-css').textContent, veil: !!$('.package-veil') }
       $(card('night') + '.theme-card-switch').click()
       await until(() => localStorage.getItem('sonvex_theme_v2_installed_id') === 'night')
       $(card('night') + '.theme-card-source').click()
       $('.theme-catalog-contribute').click()
       await until(() => calls('opener_open_url').length === 2)
       return { listed, night, dawn, switched: $('#sonvex-theme-package-css').textContent, opened: calls('opener_open_url').map((c) => c.args.url) }`,
    )
    assert.deepEqual(seen.listed, { count: '2 themes', ids: ['night', 'dawn'], badge: 'v1.0.0' })
    assert.equal(seen.night.install.themeId, 'night')
    assert.equal(seen.night.install.css, '.surface-card { color: navy; }')
    assert.deepEqual(JSON.parse(seen.night.install.manifestJson), { ...entry('night'), preview: 'missing.png' })
    assert.deepEqual([seen.night.id, seen.night.controls], ['night', 'true'])
    assert.deepEqual(seen.dawn, { id: 'dawn', controls: 'false', css: '.surface-card { color: gold; }', veil: false })
    assert.equal(seen.switched, '.surface-card { color: navy; }')
    assert.deepEqual(seen.opened, ['https://themes.example.test/repo/tree/main/theme/night', 'https://themes.example.test/repo/guide'])
    assert.ok(shelf.requests.includes('/elsewhere/dawn/manifest.json') && shelf.requests.includes('/elsewhere/dawn/theme.css'))

    const main = await another('')
    await inPage(main, `await until(() => $('#sonvex-theme-package-css')?.textContent.includes('navy'))`)
    const removed = await inPage(
      page,
      `const card = (id) => '.theme-card[data-id="' + id + '"] '
       $(card('dawn') + '.theme-card-uninstall').click()
       await until(() => $(card('dawn') + '.theme-card-install'))
       const other = localStorage.getItem('sonvex_theme_v2_installed_id')
       $(card('night') + '.theme-card-uninstall').click()
       await until(() => $(card('night') + '.theme-card-install'))
       return { other, after: localStorage.getItem('sonvex_theme_v2_installed_id'), calls: calls('remove_installed_theme').map((c) => c.args.themeId) }`,
    )
    assert.deepEqual(removed, { other: 'night', after: '', calls: ['dawn', 'night'] })
    const mainCss = await inPage(main, `return (await until(() => $('#sonvex-theme-package-css').textContent === '' && 'cleared'))`)
    assert.equal(mainCss, 'cleared')
    await context.close()
  })

  it('shows each download failure on the cards and activates nothing', async () => {
    const shelf = newShelf()
    const failures = [
      ['no-manifest', 'manifest: HTTP 404', () => {}],
      ['bad-folder', 'Theme manifest URL is missing', () => {}, { resourceUrl: 'http://[broken' }],
      ['junk-manifest', 'Invalid theme manifest', () => shelf.publish('/raw/theme/junk-manifest', '{"id": "junk-manifest"', '')],
      ['incomplete', 'Invalid theme manifest', () => shelf.publish('/raw/theme/incomplete', { id: 'incomplete', name: 'x' })],
      ['other-id', 'Theme manifest id does not match catalog', () => shelf.publish('/raw/theme/other-id', entry('someone-else'))],
      ['text-entry', 'Theme entry must be a CSS file', () => shelf.publish('/raw/theme/text-entry', entry('text-entry', { entry: 'theme.txt' }))],
      ['bad-css-folder', 'Theme CSS URL is missing', () => shelf.publish('/raw/theme/bad-css-folder', entry('bad-css-folder', { resourceUrl: 'https://[x' }))],
      ['css-500', 'theme css: HTTP 500', () => {
        shelf.publish('/raw/theme/css-500', entry('css-500'))
        shelf.files.set('/raw/theme/css-500/theme.css', [500, 'oops'])
      }],
      ['blank-css', 'Theme CSS is empty', () => shelf.publish('/raw/theme/blank-css', entry('blank-css'), ' \n\t')],
    ]
    for (const [, , prepare] of failures) prepare()
    shelf.catalogue(failures.map(([id, , , fields]) => entry(id, fields)))
    const { context, page } = await openAppearance({ shelf, answers: installedAnswers })
    const shown = await inPage(
      page,
      `$('.theme-library-open').click()
       await until(() => $$('.theme-card').length === ${failures.length})
       const shown = []
       for (const card of $$('.theme-card')) {
         card.querySelector('.theme-card-install').click()
         await settled()
         await until(() => card.querySelector('.theme-card-failure') && !card.querySelector('.theme-card-install').disabled)
         shown.push(card.querySelector('.theme-card-failure').textContent.trim())
       }
       return { shown, everyCard: $$('.theme-card-failure').length, installs: calls('install_theme').length,
                id: localStorage.getItem('sonvex_theme_v2_installed_id') }`,
    )
    assert.deepEqual(
      shown.shown,
      failures.map(([, text]) => `Installation failed: ${text}`),
    )
    assert.deepEqual([shown.everyCard, shown.installs, shown.id], [failures.length, 0, ''])
    await context.close()
  })

  it('a catalogue that fails shows the reason and Retry loads it again', async () => {
    const shelf = newShelf()
    shelf.files.set('/raw/index.json', [503, 'busy'])
    const { context, page } = await openAppearance({ shelf })
    const first = await inPage(page, `$('.theme-library-open').click(); return (await until(() => text('.theme-catalog-failed .load-failure-text')))`)
    shelf.files.set('/raw/index.json', [200, '[1, 2]'])
    const second = await inPage(page, `$('.theme-catalog-retry').click(); await until(() => !$('.theme-catalog-loading') && text('.theme-catalog-failed .load-failure-text') !== ${JSON.stringify(first)}); return text('.theme-catalog-failed .load-failure-text')`)
    shelf.catalogue([])
    const third = await inPage(page, `$('.theme-catalog-retry').click(); return (await until(() => text('.theme-catalog-empty')))`)
    assert.deepEqual([first, second, third], ['Failed to load themes: HTTP 503', 'Failed to load themes: Invalid theme catalog', 'No themes are available yet.'])
    await context.close()
  })
})
