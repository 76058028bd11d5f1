import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

describe('settings frame', { concurrency }, () => {
  it('lists the sections in order with their titles', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `const titles = []
       for (const id of ['general', 'appearance', 'audio', 'equalizer', 'plugins', 'about']) {
         await show(id)
         titles.push([id, text('.settings-section-title'), $('.settings-nav-item.is-active').dataset.id])
       }
       return { nav: $$('.settings-nav-item').map((b) => b.dataset.id), titles,
                classes: [$('.settings-window.settings-panel') !== null, $('.settings-window').firstElementChild.hasAttribute('data-blur-region')] }`,
    )
    assert.deepEqual(seen.nav, ['general', 'appearance', 'audio', 'equalizer', 'plugins', 'about'])
    assert.deepEqual(seen.titles, [
      ['general', 'General', 'general'],
      ['appearance', 'Appearance', 'appearance'],
      ['audio', 'Audio', 'audio'],
      ['equalizer', 'Equalizer', 'equalizer'],
      ['plugins', 'Plugins', 'plugins'],
      ['about', 'About', 'about'],
    ])
    assert.deepEqual(seen.classes, [true, true])
    assert.deepEqual(page.errors, [])
    await context.close()
  })

  it('lists the sidebar panels of enabled plugins with their icons, and drops them once the plugin is disabled', async () => {
    const panels = (id) => ({
      route: null,
      panels: [
        { id: 'main', label: 'Main' },
        { id: 'quiet', label: 'Quiet', sidebar: false },
        { id: 'side', label: 'Side', sidebar: true },
      ],
    })
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [
          plugin('pad', { ui: panels('pad'), nameI18n: { en: 'Sound Pad' } }),
          plugin('off', { ui: panels('off'), enabled: false }),
        ],
        get_plugin_panel_icons: (args) => (args.id === 'pad' ? { main: '🎛' } : {}),
        get_plugin_panel: '<p>panel</p>',
      },
    })
    const seen = await inPage(
      page,
      `const entries = () => $$('.settings-nav-item').slice(6).map((b) => b.dataset.id + ' ' + b.textContent.trim())
       await until(() => entries().length === 2 && entries()[0].includes('🎛'))
       const before = entries()
       const lineIcon = $$('.settings-nav-item svg.settings-nav-icon').map((svg) => svg.closest('.settings-nav-item').dataset.id)
       $('.settings-nav-item[data-id="panel:pad:main"]').click()
       await until(() => text('.settings-section-title') === 'Sound Pad · Main')
       fake.answer('list_plugins', [${JSON.stringify(plugin('pad', { enabled: false }))}])
       $('.settings-close').click()
       await until(() => calls('window_hide').length === 1 && $('.settings-window').dataset.state === 'hidden')
       fake.emit('settings-window-shown')
       await until(() => calls('list_plugins').length === 2 && entries().length === 0)
       return { before, lineIcon, icons: calls('get_plugin_panel_icons').map((c) => c.args.id), section: $('.settings-window').dataset.section }`,
    )
    assert.deepEqual(seen.before, ['panel:pad:main 🎛Sound Pad · Main', 'panel:pad:side Sound Pad · Side'])
    // The built-in sections and a panel without its own icon get the line icons.
    assert.deepEqual(seen.lineIcon, ['general', 'appearance', 'audio', 'equalizer', 'plugins', 'about', 'panel:pad:side'])
    assert.deepEqual(seen.icons, ['pad'])
    assert.equal(seen.section, 'general')
    await context.close()
  })
})

describe('settings request', { concurrency }, () => {
  const cases = [
    // The About section consumes the flag and opens its Sponsors dialog.
    ['about', 'about', { flag: 'false', dialog: false }],
    ['sponsors', 'about', { flag: 'false', dialog: true }],
    ['panel:pad:main', 'general', null],
    ['Audio', 'general', null],
  ]
  for (const [value, section, sponsors] of cases) {
    it(`"${value}" at mount shows ${section}`, async () => {
      const { context, page } = await browser.open('#/settings', { storage: { sonvex_settings_request: value } })
      const seen = await inPage(
        page,
        // The section mounts once the first one's leave transition is over.
        `await until(() => $('[data-section-body="${section}"]'))
         await settled()
         const about = $('[data-open-sponsors]')
         return { section: $('.settings-window').dataset.section, key: localStorage.getItem('sonvex_settings_request'),
                  sponsors: about ? { flag: about.dataset.openSponsors, dialog: Boolean($('.sponsors-dialog')) } : null }`,
      )
      assert.deepEqual(seen, { section, key: null, sponsors })
      await context.close()
    })
  }

  it('a request written by the main window while hidden is shown on return', async () => {
    const { context, page, another } = await browser.open('#/settings')
    await inPage(page, `$('.settings-close').click(); await until(() => $('.settings-window').dataset.state === 'hidden')`)
    const main = await another('')
    await main.evaluate(() => localStorage.setItem('sonvex_settings_request', 'sponsors'))
    const seen = await inPage(
      page,
      `await until(() => localStorage.getItem('sonvex_settings_request') === null && $('.sponsors-dialog'))
       fake.emit('settings-window-shown')
       await until(() => $('.settings-window').dataset.state === 'shown')
       return { section: $('.settings-window').dataset.section, sponsors: $('[data-open-sponsors]').dataset.openSponsors }`,
    )
    assert.deepEqual(seen, { section: 'about', sponsors: 'false' })
    await context.close()
  })
})

describe('settings window life', { concurrency }, () => {
  it('two quick closes hide once; a shown event while visible changes nothing; a return starts at General', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `await show('audio')
       await until(() => calls('set_spectrum_streaming').length === 1)
       const loads = () => calls('get_audio_settings').length
       const before = loads()
       fake.emit('settings-window-shown')
       await settled()
       const ignored = { loads: loads() - before, section: $('.settings-window').dataset.section }
       fake.emit('shell:close-requested')
       $('.settings-close').click()
       await until(() => $('.settings-window').dataset.state === 'hidden')
       await settled()
       const hides = calls('window_hide').length
       fake.emit('settings-window-shown')
       await until(() => $('.settings-window').dataset.state === 'shown' && loads() === before + 1)
       return { ignored, hides, section: $('.settings-window').dataset.section, refreshes: calls('list_plugins').length }`,
    )
    assert.deepEqual(seen, { ignored: { loads: 0, section: 'audio' }, hides: 1, section: 'general', refreshes: 2 })
    await context.close()
  })

  it('a failed hide destroys the window', async () => {
    const { context, page } = await browser.open('#/settings', { rejects: { window_hide: 'no window' } })
    const logged = new Promise((resolve) =>
      page.on('console', (m) => m.text().startsWith('Hiding settings failed:') && resolve(m.text())),
    )
    const destroyed = await inPage(page, `fake.emit('shell:close-requested'); return (await fake.waitFor('window_destroy')).kind`)
    assert.equal(destroyed, 'shell')
    assert.equal(await logged, 'Hiding settings failed: no window')
    await context.close()
  })

  it('drags start only from the navigation column and drag surfaces', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { list_plugins: [plugin('pad', { ui: { panels: [{ id: 'main', label: 'Main' }] } })], get_plugin_panel: '<p>x</p>' },
    })
    await inPage(page, `await until(() => $('.setting-row') && $('.settings-nav-item[data-id="panel:pad:main"]'))`)
    const drags = () => inPage(page, `await settled(); return calls('window_start_dragging').length`)
    const pressAt = async (x, y) => {
      await page.mouse.move(x, y)
      await page.mouse.down()
      await page.mouse.up()
    }
    const centre = async (selector) => {
      const box = await page.locator(selector).first().boundingBox()
      return [box.x + box.width / 2, box.y + box.height / 2]
    }
    const refused = [
      '.autostart-row [role="switch"]',
      '.language-row [role="combobox"]',
      '.settings-nav-item[data-id="general"]',
      '.setting-row-title',
    ]
    for (const selector of refused) await pressAt(...(await centre(selector)))
    const scroller = await page.locator('.settings-scrollbar').boundingBox()
    await pressAt(scroller.x + scroller.width - 2, scroller.y + scroller.height / 2)
    assert.equal(await drags(), 0)
    // The panel frame refuses too.
    await inPage(page, `await show('panel:pad:main'); await until(() => $('.panel-frame'))`)
    await pressAt(...(await centre('.panel-frame')))
    assert.equal(await drags(), 0)
    const nav = await page.locator('.settings-nav').boundingBox()
    await pressAt(nav.x + nav.width / 2, nav.y + nav.height - 20)
    await pressAt(...(await centre('.settings-section-title')))
    assert.equal(await drags(), 2)
    await context.close()
  })
})

describe('restore defaults', { concurrency }, () => {
  const cases = [
    ['with autostart off', {}, 'Settings restored to defaults'],
    [
      'when autostart cannot be switched off',
      { answers: { autostart_is_enabled: true }, rejects: { autostart_disable: 'denied' } },
      'Settings restored, but failed to disable autostart',
    ],
  ]
  for (const [name, options, message] of cases) {
    it(`reports ${message} ${name} and resets the audio settings`, async () => {
      const { context, page } = await browser.open('#/settings', {
        ...options,
        storage: { sonvex_remember_close_action: 'hide', sonvex_pocket_mode: 'true' },
        answers: {
          ...options.answers,
          get_server_prefs: { port: 8554, outputDevice: 'Speakers', muteSync: true },
        },
      })
      const seen = await inPage(
        page,
        `await until(() => text('.close-row .select-value') === 'Hide to Tray' && calls('autostart_is_enabled').length > 0)
         await settled()
         $('.restore-button').click()
         await until(() => $('.restore-confirm-button'))
         const title = text('.restore-confirm h2')
         $('.restore-confirm-button').click()
         await until(() => $('.restore-result-message'))
         const update = calls('update_audio_settings').at(-1).args.settings
         const notice = fake.calls.filter((c) => c.kind === 'emit' && c.name === 'output-device-changed').at(-1)
         return { title, message: text('.restore-result-message'), closeKey: localStorage.getItem('sonvex_remember_close_action'),
                  close: text('.close-row .select-value'), pocket: localStorage.getItem('sonvex_pocket_mode'),
                  nsIntensity: update.nsIntensity, device: notice.args }`,
      )
      assert.deepEqual(seen, {
        title: 'Restore default settings?',
        message,
        closeKey: null,
        close: 'Ask Every Time',
        pocket: 'false',
        nsIntensity: 100,
        device: { payload: 'auto', target: 'main' },
      })
      await context.close()
    })
  }
})
