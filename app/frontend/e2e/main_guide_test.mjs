import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { mainWindowSuite, mounted } from './main_page.mjs'

const suite = mainWindowSuite()
before(suite.start)
after(suite.stop)

const guide = '[data-dialog="guide"]'
const step = `$('.guide-card')?.dataset.step + '/' + $('.guide-card')?.dataset.steps`

describe('first-run guide', { concurrency }, () => {
  it('on Linux: two steps, "Got it" completes, release notes tell the other platforms', async () => {
    const { context, run } = await suite.open({ firstRun: true })
    const seen = await run(`${mounted}
      await until(() => $('${guide}'))
      const shown = { step: ${step}, header: text('.guide-step'), notes: text('[data-line="other-platforms"]'),
                      migration: !!$('[data-card="migration"]'), heading: text('.release-heading') }
      click('[data-action="got-it"]')
      await until(() => !$('${guide}'))
      return { ...shown, stored: localStorage.getItem('sonvex_onboarding_completed'), checks: count('check_steam_audio') }`)
    assert.deepEqual(seen, {
      step: '1/2',
      header: '1 / 2',
      notes: 'This release also includes the Windows installer fix. Your current virtual audio setup is unchanged.',
      migration: false,
      heading: 'Sonvex 2.2.3',
      stored: 'true',
      checks: 0,
    })
    await context.close()
  })

  it('on Linux without the Sonvex device the start step says to create it, and its button does', async () => {
    const { context, run } = await suite.open({
      firstRun: true,
      answers: {
        check_pipewire: { available: true, setup: true, device_exists: false, server: 'pipewire' },
        install_vbcable: { success: true, error_type: null, message: 'Installation and configuration complete' },
      },
    })
    const seen = await run(`${mounted}
      await until(() => $('[data-action="create-device"]'))
      const before = text('[data-card="start"] span')
      fake.answer('check_pipewire', { available: true, setup: true, device_exists: true, server: 'pipewire' })
      click('[data-action="create-device"]')
      await until(() => !$('[data-action="create-device"]'))
      return { before, after: text('[data-card="start"] span'), installs: count('install_vbcable') }`)
    assert.deepEqual(seen, {
      before:
        'On Linux, first create the Sonvex Microphone below (or run sonvex-cli mics --install); then click start here and choose Sonvex Microphone in the application that records',
      after: 'Click start here, then choose Sonvex Microphone in the application that records',
      installs: 1,
    })
    await context.close()
  })

  const windowsStarts = [
    ['the driver present opens at the last step', { check_steam_audio: true }, '3/3'],
    ['an onboarding reset opens at the first step', { check_steam_audio: true, take_onboarding_reset: true }, '1/3'],
  ]
  for (const [name, answers, expected] of windowsStarts) {
    it(`on Windows, ${name}`, async () => {
      const storage = answers.take_onboarding_reset ? { sonvex_onboarding_completed: 'true' } : {}
      const { context, run } = await suite.open({ ua: 'windows', firstRun: true, storage, answers })
      const seen = await run(`${mounted}
        await until(() => $('${guide}') && count('check_steam_audio') >= 1)
        await settled()
        return { step: ${step}, stored: localStorage.getItem('sonvex_onboarding_completed') }`)
      assert.equal(seen.step, expected)
      assert.equal(seen.stored, null)
      await context.close()
    })
  }

  it('on Windows, closing at step 1 leads to step 3; at step 2 it completes; a refused install shows its line', async () => {
    const { context, run } = await suite.open({
      ua: 'windows',
      firstRun: true,
      answers: { install_steam_audio: { success: false, error_type: 'uac_denied', message: 'denied' } },
    })
    const seen = await run(`${mounted}
      await until(() => $('${guide}') && count('check_steam_audio') >= 1)
      await settled()
      click('[data-action="guide-close"]')
      await until(() => ${step} === '3/3')
      const done = text('[data-page="done"] .guide-title')
      return { done }`)
    assert.equal(seen.done, 'All Set')
    await context.close()

    const second = await suite.open({
      ua: 'windows',
      firstRun: true,
      answers: { install_steam_audio: { success: false, error_type: 'uac_denied', message: 'denied' } },
    })
    const driver = await second.run(`${mounted}
      await until(() => $('${guide}') && count('check_steam_audio') >= 1)
      await settled()
      click('[data-action="next"]')
      await until(() => $('[data-page="driver"]'))
      click('[data-action="install"]')
      await until(() => $('[data-error="install"]'))
      const line = text('[data-error="install"]')
      fake.answer('install_steam_audio', { success: false, error_type: '', message: '' })
      click('[data-action="install"]')
      await until(() => text('[data-error="install"]') === 'Installation failed')
      click('[data-action="guide-close"]')
      await until(() => !$('${guide}'))
      return { line, stored: localStorage.getItem('sonvex_onboarding_completed') }`)
    assert.deepEqual(driver, {
      line: 'Administrator privileges required. Please approve the UAC prompt.',
      stored: 'true',
    })
    await second.context.close()
  })

  it('on Windows, keeping VB-CABLE saves its device; without one the panel says the install failed', async () => {
    const cable = 'CABLE Input (VB-Audio Virtual Cable)'
    const { context, run } = await suite.open({
      ua: 'windows',
      firstRun: true,
      answers: { check_vbcable: true, get_audio_devices: ['Speakers', cable] },
    })
    const seen = await run(`${mounted}
      await until(() => $('[data-action="keep-vb"]'))
      click('[data-action="keep-vb"]')
      await until(() => $('[data-line="kept"]'))
      await untilCount('save_server_prefs', 1)
      return callsOf('save_server_prefs')[0].args.prefs.outputDevice`)
    assert.equal(seen, cable)
    await context.close()

    const none = await suite.open({ ua: 'windows', firstRun: true, answers: { check_vbcable: true, get_audio_devices: ['Speakers'] } })
    const failed = await none.run(`${mounted}
      await until(() => $('[data-action="keep-vb"]'))
      click('[data-action="keep-vb"]')
      await until(() => $('[data-line="failed"]'))
      return { line: text('[data-line="failed"]'), saves: count('save_server_prefs') }`)
    assert.deepEqual(failed, {
      line: 'Could not install the Steam Streaming Microphone. Try again, or install it from Settings → Audio.',
      saves: 0,
    })
    await none.context.close()
  })

  it('on Windows, a driver that needs a restart makes the output automatic and asks for the restart', async () => {
    const { context, run } = await suite.open({
      ua: 'windows',
      firstRun: true,
      answers: { install_steam_audio: { success: true, error_type: null, message: 'installed' } },
    })
    const seen = await run(`${mounted}
      await until(() => $('[data-card="migration"] [data-action="switch-steam"]') && !$('[data-line="checking"]'))
      click('[data-card="migration"] [data-action="switch-steam"]')
      await until(() => $('[data-line="reboot"]'))
      await untilCount('save_server_prefs', 1)
      // The controller's own delayed save follows with the device's text.
      await untilCount('save_server_prefs', 2)
      return { restart: !!$('[data-line="restart"]'), saved: callsOf('save_server_prefs').map((c) => c.args.prefs.outputDevice) }`)
    assert.deepEqual(seen, { restart: false, saved: ['', 'auto'] })
    await context.close()
  })

  it('on macOS, the release notes tell the other platforms and the guide has two steps', async () => {
    const { context, run } = await suite.open({ ua: 'macos', firstRun: true })
    const seen = await run(`${mounted}
      await until(() => $('${guide}'))
      return { step: ${step}, notes: !!$('[data-line="other-platforms"]'), layout: callsOf('apply_macos_window_layout').map((c) => c.args.mode) }`)
    assert.deepEqual(seen, { step: '1/2', notes: true, layout: ['full'] })
    await context.close()
  })
})
