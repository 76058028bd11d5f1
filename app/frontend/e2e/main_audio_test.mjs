import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { mainWindowSuite, mounted } from './main_page.mjs'

const suite = mainWindowSuite()
before(suite.start)
after(suite.stop)

const udpOpen = `!!$('[data-dialog="udp-warning"]')`
const udpGone = `await until(() => !${udpOpen})`

describe('main window audio controls', { concurrency }, () => {
  it('the UDP warning: not while muted, closed by level, bitrate, disconnect and stop', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      const closers = [['audio-level', 3], ['audio-metrics', { bitrate: 64000 }], ['device-disconnected', null], ['server-stopped', null]]
      const closed = []
      for (const [event, payload] of closers) {
        fake.emit('udp_audio_warning', null)
        await until(() => ${udpOpen})
        fake.emit('audio-level', 0)
        fake.emit('audio-metrics', { bitrate: 0 })
        await settled()
        const stays = ${udpOpen}
        fake.emit(event, payload)
        ${udpGone}
        closed.push(event + (stays ? '' : ' (closed early)'))
      }
      fake.emit('udp_audio_warning', null)
      await until(() => ${udpOpen})
      const port = text('[data-dialog="udp-warning"] .dialog-text').match(/UDP port \\((\\d+)\\)/)[1]
      click('[data-dialog="udp-warning"] [data-action="allow"]')
      await untilCount('allow_firewall', 1)
      ${udpGone}
      fake.emit('mute-state-changed', true)
      await until(() => $('[data-action="mute"].is-muted'))
      fake.emit('udp_audio_warning', null)
      await settled()
      const whileMuted = ${udpOpen}
      fake.emit('mute-state-changed', false)
      await until(() => !$('[data-action="mute"].is-muted'))
      await settled()
      return { closed, port, whileMuted, afterUnmute: ${udpOpen} }`)
    assert.deepEqual(seen.closed, ['audio-level', 'audio-metrics', 'device-disconnected', 'server-stopped'])
    assert.equal(seen.port, '8555')
    assert.equal(seen.whileMuted, false)
    assert.equal(seen.afterUnmute, false)
    await context.close()
  })

  it('mute and monitoring switch at once and go back when refused', async () => {
    const { context, run } = await suite.open({ storage: { sonvex_dont_show_monitoring_warning: 'true' } })
    const seen = await run(`${mounted}
      const refuse = (name) => fake.answer(name, () => new Promise((_, reject) => (window['refuse_' + name] = () => reject('nope'))))
      refuse('set_mute_state')
      refuse('set_monitoring')
      click('[data-action="mute"]')
      await until(() => $('[data-action="mute"].is-muted') && window.refuse_set_mute_state)
      window.refuse_set_mute_state()
      await until(() => !$('[data-action="mute"].is-muted'))
      click('[data-action="monitoring"]')
      await until(() => $('[data-action="monitoring"].is-on') && window.refuse_set_monitoring)
      window.refuse_set_monitoring()
      await until(() => !$('[data-action="monitoring"].is-on'))
      fake.emit('monitoring-enabled-changed', true)
      await until(() => $('[data-action="monitoring"].is-on'))
      return { mute: callsOf('set_mute_state').map((c) => c.args), monitoring: callsOf('set_monitoring').map((c) => c.args),
               warned: !!$('[data-dialog="monitoring-warning"]') }`)
    assert.deepEqual(seen.mute, [{ isMuted: true }])
    assert.deepEqual(seen.monitoring, [{ enabled: true }])
    assert.equal(seen.warned, false)
    await context.close()
  })

  it('the monitoring warning asks until its tick box is set', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      const warning = '[data-dialog="monitoring-warning"]'
      click('[data-action="monitoring"]')
      await until(() => $(warning))
      click(warning + ' [data-action="cancel"]')
      await until(() => !$(warning))
      const afterCancel = count('set_monitoring')
      click('[data-action="monitoring"]')
      await until(() => $(warning))
      const cleared = !$(warning + ' input').checked
      $(warning + ' input').click()
      click(warning + ' [data-action="confirm"]')
      await until(() => $('[data-action="monitoring"].is-on') && !$(warning))
      const flag = localStorage.getItem('sonvex_dont_show_monitoring_warning')
      click('[data-action="monitoring"]')
      await until(() => !$('[data-action="monitoring"].is-on'))
      click('[data-action="monitoring"]')
      await until(() => $('[data-action="monitoring"].is-on'))
      return { afterCancel, cleared, flag, calls: callsOf('set_monitoring').map((c) => c.args.enabled), asked: !!$(warning) }`)
    assert.deepEqual(seen, { afterCancel: 0, cleared: true, flag: 'true', calls: [true, false, true], asked: false })
    await context.close()
  })

  it('the monitoring panel shows the stream figures and a waveform only while streaming', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      click('[data-action="monitoring-panel"]')
      await until(() => $('.monitoring-panel'))
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      fake.emit('audio-metrics', { bitrate: 64000, sampleRate: 48000, latencyMs: 40, networkLatencyMs: 12, jitterMs: 1.234,
                                  packetLossRate: 0.5, bufferDurationMs: 0, dropped: { total: 3, late: 3 } })
      await untilStatus('Receiving Audio')
      fake.emit('audio-level', 80)
      const rows = () => Object.fromEntries([...document.querySelectorAll('.monitoring-rows [data-row]')].map((r) => [r.dataset.row, r.querySelector('dd').textContent]))
      const bars = () => [...document.querySelectorAll('.monitoring-waveform rect')].map((r) => Number(r.getAttribute('height')))
      await until(() => bars().some((h) => h > 1))
      const figures = rows()
      const ring = () => Number($('.audio-ring').dataset.ringValue)
      await until(() => ring() === 0.8)
      const trend = $('.monitoring-trend polyline').getAttribute('points')
      click('[data-action="toggle"]')
      await untilStatus('Ready')
      await until(() => bars().every((h) => h === 1))
      return { figures, trend }`)
    assert.deepEqual(seen.figures, {
      rtt: '12 ms',
      jitter: '1.23 ms',
      loss: '0.50 %',
      sampleRate: '48000 Hz',
      bitrate: '64 kbps',
      totalLatency: '40 ms',
      buffer: '--',
      dropped: '3',
    })
    assert.equal(seen.trend, '0.00,60.00')
    await context.close()
  })

  it('a live level redraws only the ring, at most once per level, and nothing once it holds', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      click('[data-action="monitoring-panel"]')
      await until(() => $('.monitoring-panel'))
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      fake.emit('audio-level', 10)
      await untilStatus('Receiving Audio')
      await until(() => $('.audio-ring'))
      // Every read or write of the port field's value: the layout around the ring rendering again.
      const port = $('[data-field="server-port"]')
      const value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')
      let portTouched = 0
      Object.defineProperty(port, 'value', {
        get() { portTouched++; return value.get.call(this) },
        set(v) { portTouched++; value.set.call(this, v) },
      })
      let arcWrites = 0
      const observer = new MutationObserver((records) => (arcWrites += records.length))
      observer.observe($('.audio-ring-arc'), { attributes: true, attributeFilter: ['stroke-dashoffset'] })
      const levels = Array.from({ length: 40 }, (_, i) => Math.round(40 + 35 * Math.sin(i / 3) * Math.sin(i / 11)))
      for (const level of levels) {
        fake.emit('audio-level', level)
        await new Promise((r) => setTimeout(r, 60))
      }
      const live = arcWrites
      const ring = () => $('.audio-ring').dataset.ringValue
      await until(() => ring() === (levels.at(-1) / 100).toFixed(3))
      await settled()
      const moving = arcWrites
      for (let i = 0; i < 10; i++) {
        fake.emit('audio-level', levels.at(-1))
        await new Promise((r) => setTimeout(r, 60))
      }
      await settled()
      observer.disconnect()
      return { portTouched, levels: levels.length, live, arriving: moving - live, resting: arcWrites - moving }`)
    assert.equal(seen.portTouched, 0, 'a level rendered the layout around the ring')
    assert.ok(seen.live <= seen.levels + 1, `${seen.live} arc writes for ${seen.levels} levels`)
    assert.ok(seen.arriving <= 12, `${seen.arriving} arc writes to reach a level that holds`)
    assert.equal(seen.resting, 0, 'a level that holds still redraws the ring')
    await context.close()
  })

  it('the waveform timer stops while the window is hidden and goes on when it shows again', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      await untilCount('show_main_window', 1)
      const live = new Set()
      const setInterval = window.setInterval, clearInterval = window.clearInterval
      window.setInterval = (...args) => { const id = setInterval(...args); live.add(id); return id }
      window.clearInterval = (id) => { live.delete(id); clearInterval(id) }
      click('[data-action="monitoring-panel"]')
      await until(() => $('.monitoring-panel'))
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      fake.emit('audio-level', 80)
      await untilStatus('Receiving Audio')
      const bars = () => [...document.querySelectorAll('.monitoring-waveform rect')].map((r) => Number(r.getAttribute('height')))
      await until(() => bars().some((h) => h > 1))
      const streaming = live.size
      fake.emit('tray-action', 'show')
      await untilCount('hide_main_window', 1)
      await until(() => live.size === 0)
      const kept = bars().some((h) => h > 1)
      fake.emit('tray-action', 'show')
      await untilCount('show_main_window', 2)
      await until(() => live.size === 1)
      fake.emit('audio-level', 20)
      await until(() => bars().includes(16))
      return { streaming, kept, shown: live.size }`)
    assert.deepEqual(seen, { streaming: 1, kept: true, shown: 1 })
    await context.close()
  })
})
