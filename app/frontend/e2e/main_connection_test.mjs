import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { mainWindowSuite, mounted, serverPrefs } from './main_page.mjs'

const suite = mainWindowSuite()
before(suite.start)
after(suite.stop)

describe('main window connection', { concurrency }, () => {
  it('starts over wifi, ignores a toggle while starting, streams on a phone and stops', async () => {
    const { context, page, run } = await suite.open()
    const warnings = []
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()))
    const seen = await run(`${mounted}
      fake.answer('start_server', () => new Promise((resolve) => (window.releaseStart = () => resolve('Server started'))))
      click('[data-action="toggle"]')
      await untilStatus('Starting Service...')
      click('[data-action="toggle"]')
      await until(() => window.releaseStart)
      window.releaseStart()
      await untilStatus('Waiting for Device...')
      const start = callsOf('start_server')
      const connecting = text('.status-description')
      fake.emit('device-connected', { platform: 'android' })
      await untilStatus('Receiving Audio')
      const streaming = text('.status-description')
      click('[data-action="toggle"]')
      await untilStatus('Ready')
      return { starts: start.length, args: start[0].args, connecting, streaming, notes: notifications(),
               stops: count('stop_server'), ring: !!$('.audio-ring') }`)
    assert.equal(seen.starts, 1)
    assert.deepEqual(seen.args, { port: 8554, mode: 'wifi', bindAddress: null, outputDevice: null })
    assert.equal(seen.connecting, 'Listening on port 8554')
    assert.equal(seen.streaming, 'Connected to Android device successfully.')
    assert.deepEqual(seen.notes, ['Device connected successfully.'])
    assert.equal(seen.stops, 1)
    assert.ok(warnings.includes('[Server] Ignoring toggle while server startup is in progress'), warnings.join('\n'))
    await context.close()
  })

  const outputs = [
    ['the virtual microphone', 'Sonvex Virtual Microphone', true, 'Playing into Sonvex Virtual Microphone', false],
    ['a fallback to the speakers', 'Speakers', false, 'No virtual microphone: the phone is heard on Speakers', true],
  ]
  for (const [name, device, isVirtual, line, warning] of outputs) {
    it(`the status names the device the server plays into: ${name}`, async () => {
      const { context, run } = await suite.open()
      const seen = await run(`${mounted}
        fake.answer('get_streaming_status', { isServerRunning: true, isConnected: false, isMuted: false, platform: 'unknown',
                                              outputDevice: ${JSON.stringify(device)}, outputIsVirtual: ${isVirtual} })
        click('[data-action="toggle"]')
        await untilStatus('Waiting for Device...')
        await until(() => $('.status-output'))
        const shown = { line: text('.status-output'), warning: $('.status-output').classList.contains('settings-warning') }
        click('[data-action="toggle"]')
        await untilStatus('Ready')
        return { ...shown, after: !!$('.status-output') }`)
      assert.deepEqual(seen, { line, warning, after: false })
      await context.close()
    })
  }

  it('a virtual microphone that takes the output over while a phone streams is named', async () => {
    const { context, run } = await suite.open()
    const seen = await run(`${mounted}
      const answer = (device, isVirtual) => fake.answer('get_streaming_status', { isServerRunning: true, isConnected: false,
        isMuted: false, platform: 'unknown', outputDevice: device, outputIsVirtual: isVirtual })
      answer('Speakers', false)
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      fake.emit('audio-metrics', { bitrate: 24000 })
      await untilStatus('Receiving Audio')
      const before = text('.status-output')
      answer('Sonvex Virtual Microphone', true)
      let sent = 0
      await until(() => {
        if (sent++ % 30 === 0) fake.emit('audio-metrics', { bitrate: 24000 })
        return text('.status-output') === 'Playing into Sonvex Virtual Microphone'
      })
      return { before, warning: $('.status-output').classList.contains('settings-warning') }`)
    assert.deepEqual(seen, { before: 'No virtual microphone: the phone is heard on Speakers', warning: false })
    await context.close()
  })

  it('several USB phones: starts, stops again, offers the choice and starts with the chosen serial', async () => {
    const { context, run } = await suite.open({ answers: { get_server_prefs: serverPrefs({ mode: 'usb' }) } })
    const seen = await run(`${mounted}
      let asked = 0
      fake.answer('enable_usb_mode', () => (asked++ === 0
        ? { type: 'MultipleDevices', devices: [{ serial: 'A1', state: 'device', description: 'Pixel' }, { serial: 'B2', state: 'device', description: '' }] }
        : { type: 'Success' }))
      click('[data-action="toggle"]')
      await until(() => $('[data-dialog="devices"]'))
      const first = commands().filter((n) => /^(start_server|enable_usb_mode|stop_server)$/.test(n))
      const offered = [...document.querySelectorAll('.device-entry')].map((b) => b.textContent.trim())
      const idle = status()
      click('[data-serial="B2"]')
      await untilStatus('Waiting for Device...')
      await until(() => !$('[data-dialog="devices"]'))
      return { first, offered, idle, usb: callsOf('enable_usb_mode').map((c) => c.args),
               starts: callsOf('start_server').map((c) => c.args) }`)
    assert.deepEqual(seen.first, ['start_server', 'enable_usb_mode', 'stop_server'])
    assert.deepEqual(seen.offered, ['PixelA1', 'B2B2'])
    assert.equal(seen.idle, 'Ready')
    assert.deepEqual(seen.usb, [
      { port: 8554, deviceSerial: null },
      { port: 8554, deviceSerial: 'B2' },
    ])
    assert.deepEqual(
      seen.starts.map((a) => [a.mode, a.port, a.bindAddress]),
      [
        ['usb', 8554, null],
        ['usb', 8554, null],
      ],
    )
    await context.close()
  })

  const failures = [
    {
      name: 'no USB phone',
      answers: { get_server_prefs: serverPrefs({ mode: 'usb' }) },
      setup: '',
      title: 'USB Connection Failed',
      suggestions: 3,
    },
    {
      name: 'an emptied port field',
      answers: {},
      setup: `fake.reject('start_server', 'Audio server port must be between 1 and 65534')
              const field = $('[data-field="server-port"]'); field.value = ''; field.dispatchEvent(new Event('input'))`,
      title: 'Audio Device Error',
      suggestions: 2,
      port: 0,
    },
  ]
  for (const failure of failures) {
    it(`a failed start (${failure.name}) stops the server and explains; retry starts again`, async () => {
      const { context, run } = await suite.open({ answers: failure.answers })
      const seen = await run(`${mounted}
        ${failure.setup}
        click('[data-action="toggle"]')
        await until(() => $('[data-dialog="error"]'))
        const shown = { title: text('[data-dialog="error"] .dialog-title'),
                        suggestions: document.querySelectorAll('.dialog-suggestions li').length,
                        state: status(), stops: count('stop_server'), port: callsOf('start_server')[0].args.port }
        click('[data-dialog="error"] [data-action="retry"]')
        await untilCount('start_server', 2)
        return shown`)
      assert.equal(seen.title, failure.title)
      assert.equal(seen.suggestions, failure.suggestions)
      assert.equal(seen.state, 'Ready')
      assert.equal(seen.stops, 1)
      assert.equal(seen.port, failure.port ?? 8554)
      await context.close()
    })
  }

  it('web mode with an IPv6 address shows the bracketed address, a QR image and the client count', async () => {
    const { context, run } = await suite.open({
      answers: { get_server_prefs: serverPrefs({ mode: 'web' }), get_network_info: { ips: ['fe80::1'], port: 8554 } },
    })
    const seen = await run(`${mounted}
      click('[data-action="toggle"]')
      await until(() => text('[data-action="qr"]') === 'Scan with your phone to connect')
      click('[data-action="qr"]')
      await until(() => $('.qr-image')?.complete && $('.qr-image').naturalWidth > 0)
      const qr = { url: text('.qr-url'), src: $('.qr-image').src.slice(0, 22), width: $('.qr-image').naturalWidth }
      click('[data-dialog="qr"] [data-action="close"]')
      fake.emit('web-client-count', 2)
      await untilStatus('Receiving Audio')
      const clients = text('.status-description')
      fake.emit('web-client-count', 0)
      await untilStatus('Waiting for Device...')
      return { ...qr, clients, start: callsOf('start_server')[0].args }`)
    assert.equal(seen.url, 'https://[fe80::1]:8443')
    assert.equal(seen.src, 'data:image/png;base64,')
    assert.equal(seen.width, 200)
    assert.equal(seen.clients, '2 clients connected')
    assert.deepEqual(seen.start, { port: 8443, mode: 'web', bindAddress: null, outputDevice: null })
    await context.close()
  })

  it('bursts of port edits give one save, which keeps what the settings window stored', async () => {
    const { context, run } = await suite.open()
    const saves = await run(`${mounted}
      fake.answer('get_server_prefs', { port: 8554, webPort: 8443, webAllowedOrigins: ['https://mic.test'], mode: 'wifi',
                                        bindAddress: '0.0.0.0', autoBind: true, outputDevice: '', muteSync: false })
      const field = $('[data-field="server-port"]')
      for (const value of ['9', '90', '9000']) { field.value = value; field.dispatchEvent(new Event('input')) }
      await untilCount('save_server_prefs', 1)
      click('[data-mode="usb"]')
      await untilCount('save_server_prefs', 2)
      return callsOf('save_server_prefs').map((c) => c.args.prefs)`)
    assert.equal(saves.length, 2)
    assert.deepEqual(saves[0], {
      port: 9000,
      webPort: 8443,
      webAllowedOrigins: ['https://mic.test'],
      mode: 'wifi',
      bindAddress: '0.0.0.0',
      autoBind: true,
      outputDevice: '',
      muteSync: false,
    })
    assert.equal(saves[1].mode, 'usb')
    await context.close()
  })

  it('a refused save is told and the port field goes back to the stored port', async () => {
    const { context, run } = await suite.open({ rejects: { save_server_prefs: 'write server.json failed: Read-only file system' } })
    const seen = await run(`${mounted}
      const field = $('[data-field="server-port"]')
      field.value = '9000'
      field.dispatchEvent(new Event('input'))
      await until(() => $('.message-box.is-error'))
      await until(() => $('[data-field="server-port"]').value === '8554')
      return { told: text('.message-box-text'), port: $('[data-field="server-port"]').value }`)
    assert.deepEqual(seen, {
      told: 'The change was not stored and is not in use:\nwrite server.json failed: Read-only file system',
      port: '8554',
    })
    await context.close()
  })

  it('mounts in order and streams by itself once, not again over a running server', async () => {
    const order = /^(get_server_prefs|get_network_info|get_network_interfaces|get_streaming_status|start_server)$/
    const fresh = await suite.open({ storage: { sonvex_auto_stream: 'true' } })
    const first = await fresh.run(`await untilStatus('Waiting for Device...')
      return commands().filter((n) => ${order}.test(n))`)
    assert.deepEqual(first, ['get_server_prefs', 'get_network_info', 'get_network_interfaces', 'get_streaming_status', 'start_server', 'get_streaming_status'])
    await fresh.context.close()

    const running = await suite.open({
      storage: { sonvex_auto_stream: 'true' },
      answers: { get_server_prefs: serverPrefs({ mode: 'usb' }), get_streaming_status: { isServerRunning: true, isConnected: true, isMuted: true, platform: 'ios' } },
    })
    const seen = await running.run(`await untilStatus('Microphone Muted'); ${mounted}
      return { starts: count('start_server'), stops: count('stop_server'), text: text('.status-description'),
               muted: !!$('[data-action="mute"].is-muted') }`)
    assert.deepEqual(seen, { starts: 0, stops: 0, text: 'Connected to iOS device successfully.', muted: true })
    await running.context.close()
  })

  const disconnects = [
    ['wifi', 'Waiting for Device...', ['Device connected successfully.', 'Device disconnected.'], 0],
    ['usb', 'Ready', ['Device connected successfully.', 'USB disconnected. Please reconnect the cable and click Connect.'], 1],
  ]
  for (const [mode, after, notes, stops] of disconnects) {
    it(`a phone that goes in ${mode} mode`, async () => {
      const { context, run } = await suite.open({
        answers: { get_server_prefs: serverPrefs({ mode }), enable_usb_mode: { type: 'Success' } },
      })
      const seen = await run(`${mounted}
        click('[data-action="toggle"]')
        await untilStatus('Waiting for Device...')
        // Over wifi a phone lost before it streamed leaves the server waiting, quietly.
        if (${JSON.stringify(mode)} === 'wifi') fake.emit('device-disconnected', null)
        await settled()
        const quiet = notifications().length
        fake.emit('device-connected', { platform: 7 })
        await untilStatus('Receiving Audio')
        const unknown = text('.status-description')
        fake.emit('device-disconnected', null)
        await untilStatus(${JSON.stringify(after)})
        if (${stops} > 0) await untilCount('stop_server', 1)
        const shown = { quiet, unknown, notes: notifications(), stops: count('stop_server') }
        fake.emit('server-stopped', null)
        await untilStatus('Ready')
        return shown`)
      assert.equal(seen.quiet, 0)
      assert.equal(seen.unknown, 'Connected to device successfully.')
      assert.deepEqual(seen.notes, notes)
      assert.equal(seen.stops, stops)
      await context.close()
    })
  }

  it('tells of each reason the echo canceller stopped', async () => {
    const { context, run } = await suite.open()
    const notes = await run(`${mounted}
      for (const reason of ['inference_failed', 'model_load_failed', 'permission_denied', 'pipewire_unavailable',
                            'reference_lost', 'unsupported_os', 'virtual_source_missing', 'cosmic_rays', null])
        fake.emit('aec-status-changed', { available: false, enabled: false, reason })
      fake.emit('aec-status-changed', { available: true, enabled: true, reason: null })
      fake.emit('aec-status-changed', 'garbage')
      await untilCount('notification_send', 9)
      return notifications()`)
    assert.deepEqual(notes, [
      'AEC audio processing failed and was automatically disabled.',
      'The AEC AI model could not be loaded, so AEC was automatically disabled.',
      'Sonvex is not allowed to record system audio, so AEC was automatically disabled.',
      'PipeWire is unavailable, so AEC was automatically disabled.',
      'The AEC audio reference stream was lost, so AEC was automatically disabled.',
      'This system version cannot capture system audio, so AEC was automatically disabled.',
      'No virtual audio source was found, so AEC was automatically disabled.',
      'AEC became unavailable and was automatically disabled.',
      'AEC became unavailable and was automatically disabled.',
    ])
    await context.close()
  })

  it('choosing another interface while streaming asks first and restarts only on Continue', async () => {
    const { context, run } = await suite.open({
      answers: { get_network_interfaces: [{ ip: '127.0.0.1', interface_name: 'lo' }, { ip: '127.0.0.2', interface_name: 'lo2' }] },
    })
    const seen = await run(`${mounted}
      click('[data-action="toggle"]')
      await untilStatus('Waiting for Device...')
      click('[data-action="ip-menu"]')
      await until(() => $('.ip-menu [data-iface="auto"]'))
      click('.ip-menu [data-iface="auto"]')
      await settled()
      const sameAsked = !!$('[data-dialog="ip-switch"]')
      click('[data-action="ip-menu"]')
      await until(() => $('.ip-menu [data-iface="127.0.0.2"]'))
      click('.ip-menu [data-iface="127.0.0.2"]')
      await until(() => $('[data-dialog="ip-switch"]'))
      click('[data-dialog="ip-switch"] [data-action="continue"]')
      await untilCount('start_server', 2)
      await untilStatus('Waiting for Device...')
      return { sameAsked, starts: callsOf('start_server').map((c) => c.args.bindAddress), stops: count('stop_server'),
               shown: text('.ip-selector-text') }`)
    assert.equal(seen.sameAsked, false)
    assert.deepEqual(seen.starts, [null, '127.0.0.2'])
    assert.equal(seen.stops, 1)
    assert.equal(seen.shown, '127.0.0.2')
    await context.close()
  })
})
