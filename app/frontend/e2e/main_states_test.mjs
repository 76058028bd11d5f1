// The main window tells only what is true and answers the keyboard: Escape closes its
// menu and dialogs, the close dialog has Cancel, figures go with the phone, the port
// is the running session's, "waiting" is not "connecting", texts follow the language.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { mainWindowSuite, mounted } from './main_page.mjs'

const suite = mainWindowSuite()
before(suite.start)
after(suite.stop)

const escape = `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`

describe('main window states', { concurrency }, () => {
  it('Escape closes the interface menu and the close dialog; the close dialog has Cancel', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      click('[data-action="ip-menu"]')
      await until(() => $('.ip-menu'))
      const expanded = $('[data-action="ip-menu"]').getAttribute('aria-expanded')
      ${escape}
      await until(() => !$('.ip-menu'))
      click('[data-action="close"]')
      await until(() => $('[data-dialog="close"]'))
      ${escape}
      await until(() => !$('[data-dialog="close"]'))
      click('[data-action="close"]')
      await until(() => $('[data-dialog="close"] [data-action="cancel"]'))
      const cancel = text('[data-dialog="close"] [data-action="cancel"]')
      click('[data-dialog="close"] [data-action="cancel"]')
      await until(() => !$('[data-dialog="close"]'))
      await settled()
      return { expanded, cancel, acted: count('exit_app') + count('hide_main_window') }`)
    assert.deepEqual(seen, { expanded: 'true', cancel: 'Cancel', acted: 0 })
    await context.close()
  })

  it('figures go when the phone leaves and when the server stops; the port is locked while serving; waiting says so', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      click('[data-action="monitoring-panel"]')
      await until(() => $('.monitoring-panel'))
      const rows = () => Object.fromEntries([...document.querySelectorAll('.monitoring-rows [data-row]')].map((r) => [r.dataset.row, r.querySelector('dd').textContent]))
      const port = () => ({ readonly: $('[data-field="server-port"]').readOnly, hint: text('.port-locked') })
      const idlePort = port()
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      const waiting = { state: text('.state-text'), port: port() }
      const metrics = { bitrate: 24567, sampleRate: 48000, latencyMs: 40, networkLatencyMs: 12, jitterMs: 1.5, packetLossRate: 0.5, bufferDurationMs: 20 }
      fake.emit('audio-metrics', metrics)
      await untilStatus('Receiving Audio')
      await until(() => rows().rtt === '12 ms')
      const streaming = rows()
      fake.emit('device-disconnected', null)
      await untilStatus('Waiting for Device...')
      await until(() => rows().rtt === '-- ms')
      const afterLeave = { rows: rows(), trend: $('.monitoring-trend polyline')?.getAttribute('points') ?? '' }
      fake.emit('audio-metrics', metrics)
      await untilStatus('Receiving Audio')
      await until(() => rows().rtt === '12 ms')
      fake.emit('server-stopped', null)
      await untilStatus('Ready')
      await until(() => rows().rtt === '-- ms')
      return { idlePort, waiting, bitrate: streaming.bitrate, afterLeave, afterStop: rows(), idleAgain: port() }`)
    const empty = { rtt: '-- ms', jitter: '-- ms', loss: '-- %', sampleRate: '--', bitrate: '--', totalLatency: '--', buffer: '--', dropped: '--' }
    assert.deepEqual(seen.idlePort, { readonly: false, hint: null })
    assert.deepEqual(seen.waiting, { state: 'WAITING...', port: { readonly: true, hint: 'Stop the server to change the port' } })
    assert.equal(seen.bitrate, '25 kbps')
    assert.deepEqual(seen.afterLeave, { rows: empty, trend: '' })
    assert.deepEqual(seen.afterStop, empty)
    assert.deepEqual(seen.idleAgain, { readonly: false, hint: null })
    await context.close()
  })

  it('a muted phone is told on the status card, and unmuting gives the streaming state back', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      fake.emit('audio-metrics', { bitrate: 24000 })
      await untilStatus('Receiving Audio')
      const card = () => ({ title: status(), text: text('.status-description'), muted: $('.status-icon').classList.contains('is-muted') })
      fake.emit('mute-state-changed', true)
      await untilStatus('Microphone Muted')
      const muted = card()
      fake.emit('mute-state-changed', false)
      await untilStatus('Receiving Audio')
      return { muted, unmuted: card() }`)
    assert.deepEqual(seen, {
      muted: { title: 'Microphone Muted', text: 'Connected to device successfully.', muted: true },
      unmuted: { title: 'Receiving Audio', text: 'Connected to device successfully.', muted: false },
    })
    await context.close()
  })

  // Under "All Interfaces" the chip names the first address a phone can reach; the
  // loopback stand-in of a machine without one is no such address.
  for (const [name, interfaces, chip] of [
    ['only the loopback stand-in', [{ ip: '127.0.0.1', interface_name: 'Local' }], 'All Interfaces'],
    ['a LAN address first', [{ ip: '192.168.1.20', interface_name: 'eth0' }, { ip: '10.0.0.4', interface_name: 'wlan0' }], '192.168.1.20'],
  ]) {
    it(`the interface chip under automatic binding: ${name}`, async () => {
      const { context, run } = await suite.open({ answers: { get_network_interfaces: interfaces } })
      const seen = await run(`${mounted}
        await until(() => count('get_network_interfaces') > 0 && text('.ip-selector-text') !== '...')
        await settled()
        return text('.ip-selector-text')`)
      assert.equal(seen, chip)
      await context.close()
    })
  }

  it('the title bar and <html lang> follow the interface language', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      const english = { lang: document.documentElement.lang, subline: text('.title-subline') }
      fake.emit('app-menu-action', 'menu:lang:zh-tw')
      await until(() => document.documentElement.lang === 'zh-TW')
      await settled()
      return { english, chinese: { lang: document.documentElement.lang, subline: text('.title-subline') } }`)
    assert.deepEqual(seen, { english: { lang: 'en', subline: 'Server' }, chinese: { lang: 'zh-TW', subline: '伺服器' } })
    await context.close()
  })
})

describe('main window boxes in the pocket bar', () => {
  it("the page's own question takes the full window and gives the bar its size back", async () => {
    const { context, run } = await suite.open({ storage: { sonvex_pocket_mode: 'true' } })
    const seen = await run(`${mounted}
      const sizes = () => callsOf('window_set_size').map((c) => c.args.width + 'x' + c.args.height)
      await until(() => sizes().length > 0 && $('.pocket-bar'))
      await settled()
      const fitted = sizes().at(-1)
      fake.emit('tray-action', 'switch_cli')
      await until(() => $('.message-box-backdrop') && sizes().at(-1) === '800x600')
      click('.message-box-cancel')
      await until(() => !$('.message-box-backdrop') && sizes().at(-1) === fitted)
      return { fitted, switched: count('switch_to_cli') }`)
    assert.notEqual(seen.fitted, '800x600')
    assert.equal(seen.switched, 0)
    await context.close()
  })
})

describe('main window and the console programs', () => {
  it('ui.json gets the theme name whenever it changes, also from the settings window', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      const sent = () => callsOf('save_ui_prefs').map((c) => c.args.themeColor)
      const atMount = sent()
      const change = (key, value) => {
        localStorage.setItem(key, value)
        window.dispatchEvent(new StorageEvent('storage', { key, newValue: value, storageArea: localStorage }))
      }
      change('sonvex_theme_v2_mode', 'preset')
      change('sonvex_theme_v2_color', 'theme-teal')
      await until(() => sent().at(-1) === 'theme-teal')
      change('sonvex_theme_v2_mode', 'system')
      await until(() => sent().at(-1) === 'theme-system')
      return { atMount }`)
    assert.deepEqual(seen.atMount, ['theme-system'])
    await context.close()
  })
})
