import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { answerBoxes, concurrency } from './harness.mjs'
import { mainWindowSuite, mounted } from './main_page.mjs'

const suite = mainWindowSuite()
before(suite.start)
after(suite.stop)

const closeDialog = '[data-dialog="close"]'

describe('main window behaviour', { concurrency }, () => {
  it('the close dialog: remembered exit quits without asking; exit without the tick forgets', async () => {
    const asked = await suite.open()
    const first = await asked.run(`${mounted}
      fake.emit('shell:close-requested', null)
      await until(() => $('${closeDialog}'))
      $('${closeDialog}').click()
      await until(() => !$('${closeDialog}'))
      const dismissed = count('exit_app') + count('hide_main_window')
      click('[data-action="close"]')
      await until(() => $('${closeDialog}'))
      const cleared = !$('${closeDialog} input').checked
      $('${closeDialog} input').click()
      click('${closeDialog} [data-action="exit"]')
      await untilCount('exit_app', 1)
      return { dismissed, cleared, stored: localStorage.getItem('sonvex_remember_close_action') }`)
    assert.deepEqual(first, { dismissed: 0, cleared: true, stored: 'exit' })
    await asked.context.close()

    const remembered = await suite.open({ storage: { sonvex_remember_close_action: 'exit' } })
    const quits = await remembered.run(`${mounted}
      click('[data-action="close"]')
      await untilCount('exit_app', 1)
      await settled()
      return !!$('${closeDialog}')`)
    assert.equal(quits, false)
    await remembered.context.close()

    const forget = await suite.open({ storage: { sonvex_remember_close_action: 'ask' } })
    const stored = await forget.run(`${mounted}
      click('[data-action="close"]')
      await until(() => $('${closeDialog}'))
      click('${closeDialog} [data-action="hide"]')
      await untilCount('hide_main_window', 1)
      return localStorage.getItem('sonvex_remember_close_action')`)
    assert.equal(stored, null)
    await forget.context.close()
  })

  it('tray texts go once per language change; the tray state follows the window and the server', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      await untilCount('set_tray_strings', 1)
      fake.emit('app-menu-action', 'menu:lang:lzh')
      await untilCount('set_tray_strings', 2)
      const menus = count('set_app_menu')
      fake.emit('app-menu-action', 'menu:lang:lzh')
      await untilCount('set_app_menu', menus + 1)
      await settled()
      click('[data-action="toggle"]')
      await until(() => callsOf('set_tray_state').some((c) => c.args.state.isStreaming))
      return { strings: callsOf('set_tray_strings').map((c) => c.args.strings.show), stored: localStorage.getItem('sonvex_language'),
               ui: callsOf('save_ui_prefs').map((c) => c.args.language), states: callsOf('set_tray_state').map((c) => c.args.state) }`)
    assert.deepEqual(seen.strings, ['Show App', seen.strings[1]])
    assert.notEqual(seen.strings[1], 'Show App')
    assert.equal(seen.stored, 'lzh')
    assert.deepEqual(seen.ui, ['en', 'lzh', 'lzh'])
    assert.deepEqual(seen.states[0], { windowVisible: true, isStreaming: false })
    assert.deepEqual(seen.states.at(-1), { windowVisible: true, isStreaming: true })
    await context.close()
  })

  it("the tray's show item hides a visible window and shows a hidden or minimised one", async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      await untilCount('show_main_window', 1)
      const steps = []
      const mark = () => fake.calls.length
      const windowCalls = (from) => fake.calls.slice(from).filter((c) => /_main_window$/.test(c.name)).map((c) => c.name)
      for (const [minimised, expected] of [[false, 'hide_main_window'], [false, 'show_main_window'], [true, 'show_main_window']]) {
        fake.answer('window_is_minimized', minimised)
        const from = mark()
        fake.emit('tray-action', 'show')
        await until(() => windowCalls(from).length > 0)
        steps.push(windowCalls(from)[0])
        await until(() => callsOf('set_tray_state').length > 0)
        await settled()
      }
      fake.emit('tray-action', 'self_destruct')
      return steps`)
    assert.deepEqual(seen, ['hide_main_window', 'show_main_window', 'show_main_window'])
    await context.close()
  })

  it('an exit asked while the window hides still exits', async () => {
    const { context, run } = await suite.open()
    const names = await run(`${mounted}
      await untilCount('show_main_window', 1)
      // The hide is held in its flight while the exit comes.
      fake.answer('hide_main_window', () => new Promise((resolve) => (window.releaseHide = resolve)))
      fake.emit('tray-action', 'show')
      await until(() => window.releaseHide)
      fake.emit('tray-action', 'exit')
      await settled()
      window.releaseHide(null)
      await untilCount('exit_app', 1)
      return fake.calls.filter((c) => /^(hide_main_window|exit_app)$/.test(c.name)).map((c) => c.name)`)
    assert.deepEqual(names, ['hide_main_window', 'exit_app'])
    await context.close()
  })

  it('started minimised, the window stays hidden until the tray shows it with the enter animation', async () => {
    const { context, run } = await suite.open({ storage: { sonvex_start_minimized: 'true' } })
    const seen = await run(`${mounted}
      await untilCount('hide_main_window', 1)
      const early = count('show_main_window')
      fake.emit('tray-action', 'show')
      await untilCount('show_main_window', 1)
      await until(() => $('.window-surface').getAnimations().length > 0)
      return { early, state: callsOf('set_tray_state')[0].args.state }`)
    assert.deepEqual(seen, { early: 0, state: { windowVisible: false, isStreaming: false } })
    await context.close()
  })

  it("the hand-over asks first in the page's own box; a refusal is told there and the window stays", async () => {
    const { context, page, run } = await suite.open({ rejects: { switch_to_tui: 'sonvex-tui binary not found - install it or add it to PATH' } })
    const boxes = await answerBoxes(page, [false])
    const seen = await run(`${mounted}
      fake.emit('tray-action', 'switch_cli')
      await settled()
      const declined = count('switch_to_cli')
      fake.emit('tray-action', 'switch_tui')
      await untilCount('switch_to_tui', 1)
      await settled()
      fake.emit('tray-action', 'switch_cli')
      await untilCount('exit_app', 1)
      return { declined, cli: count('switch_to_cli') }`)
    assert.deepEqual(seen, { declined: 0, cli: 1 })
    assert.deepEqual(await boxes.seen(), [
      ['confirm', 'Switch to CLI Mode', 'Switch to CLI mode? The GUI will close and a terminal will run sonvex-cli serve'],
      ['confirm', 'Switch to TUI Mode', 'Switch to TUI mode? The GUI will close and a terminal will run sonvex-tui'],
      ['notice', 'Switch failed', 'Switch failed: sonvex-tui binary not found - install it or add it to PATH'],
      ['confirm', 'Switch to CLI Mode', 'Switch to CLI mode? The GUI will close and a terminal will run sonvex-cli serve'],
    ])
    await context.close()
  })

  it('the pocket bar fits the window around it; a dialog takes the full size and gives it back', async () => {
    const { context, run } = await suite.open({ storage: { sonvex_pocket_mode: 'true' } })
    const seen = await run(`${mounted}
      const sizes = () => callsOf('window_set_size').map((c) => c.args.width + 'x' + c.args.height)
      const fit = () => {
        // Layout sizes: the window's enter animation scales the bounding box.
        const style = getComputedStyle($('.pocket-measure'))
        return Math.max(Math.ceil(parseFloat(style.width) + 12), 240) + 'x' + Math.ceil(parseFloat(style.height) + 12)
      }
      await until(() => sizes().length > 0 && sizes().at(-1) === fit())
      const fitted = fit()
      const height = $('.pocket-bar').offsetHeight
      click('.pocket-bar [data-action="close"]')
      await until(() => sizes().at(-1) === '800x600')
      $('${closeDialog}').click()
      await until(() => sizes().at(-1) === fitted)
      click('[data-action="more"]')
      await until(() => $('[data-popup="more"]') && sizes().at(-1) !== fitted)
      const grown = sizes().at(-1)
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      await until(() => !$('[data-popup="more"]') && sizes().at(-1) === fitted)
      const before = sizes().length
      fake.emit('app-menu-action', 'menu:pocket')
      await until(() => $('.window-surface') && sizes().slice(before).includes('800x600'))
      await settled()
      const last = sizes().at(-1)
      return { fitted, grown, height, last }`)
    assert.equal(Math.round(seen.height), 40)
    assert.equal(seen.last, '800x600')
    assert.ok(Number(seen.grown.split('x')[1]) > Number(seen.fitted.split('x')[1]), seen.grown)
    await context.close()
  })

  it('menu actions change the mode, the interface and the pocket layout, and warn of strangers', async () => {
    const { context, page, run } = await suite.open()
    const warnings = []
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()))
    const seen = await run(`${mounted}
      fake.emit('app-menu-action', 'menu:mode:web')
      await until(() => $('[data-mode="web"].is-active'))
      fake.emit('app-menu-action', 'menu:iface:127.0.0.1')
      await until(() => text('.ip-selector-text') === '127.0.0.1')
      fake.emit('app-menu-action', 'menu:about')
      await untilCount('open_settings_window', 1)
      fake.emit('app-menu-action', 'menu:nothing')
      await settled()
      const menu = callsOf('set_app_menu').at(-1).args.menu
      const service = menu[1].items
      return { request: localStorage.getItem('sonvex_settings_request'), title: callsOf('open_settings_window')[0].args.title,
               web: service[3].items.find((i) => i.id === 'menu:mode:web').checked, badge: callsOf('set_dock_badge').map((c) => c.args.label) }`)
    assert.deepEqual(seen, { request: 'about', title: 'Settings', web: true, badge: [null] })
    assert.ok(warnings.some((w) => w.startsWith('Unknown app-menu-action id:')), warnings.join('\n'))
    await context.close()
  })
})
