import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { answerBoxes, concurrency } from './harness.mjs'
import { inPage, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

describe('general section', { concurrency }, () => {
  it('shows "System" without a stored language; choosing zh stores it, switches the texts and saves it', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `await until(() => calls('save_ui_prefs').length === 1)
       const before = text('.language-row .select-value')
       await choose('.language-row', 'zh')
       await until(() => calls('save_ui_prefs').length === 2 && text('.settings-section-title') !== 'General')
       return { before, stored: localStorage.getItem('sonvex_language'), saved: calls('save_ui_prefs').map((c) => c.args.language),
                shown: text('.language-row .select-value'), title: text('.settings-section-title') }`,
    )
    assert.deepEqual(seen.before, 'System')
    assert.deepEqual(seen.saved, ['en', 'zh'])
    assert.equal(seen.stored, 'zh')
    assert.equal(seen.shown, '简体中文')
    await context.close()
  })

  it('the drop-down follows the keyboard: arrows move, Enter chooses, Escape closes', async () => {
    const { context, page } = await browser.open('#/settings')
    await page.locator('.close-row [role="combobox"]').focus()
    await page.keyboard.press('ArrowDown')
    const opened = await inPage(page, `return $('.close-row [role="combobox"]').getAttribute('aria-expanded')`)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    const chosen = await inPage(
      page,
      `await settled()
       return { stored: localStorage.getItem('sonvex_remember_close_action'), shown: text('.close-row .select-value'),
                expanded: $('.close-row [role="combobox"]').getAttribute('aria-expanded') }`,
    )
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowUp')
    await page.keyboard.press('Escape')
    const escaped = await inPage(
      page,
      `await settled()
       return [$('.close-row [role="combobox"]').getAttribute('aria-expanded'), localStorage.getItem('sonvex_remember_close_action')]`,
    )
    assert.equal(opened, 'true')
    assert.deepEqual(chosen, { stored: 'hide', shown: 'Hide to Tray', expanded: 'false' })
    assert.deepEqual(escaped, ['false', 'hide'])
    await context.close()
  })

  it('shows a running console program in warning colours with its process id', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { get_mode_status: { mode: 'cli', pid: 4242, running: true } },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.run-mode-sentence'))
       return { badge: text('.run-mode-badge'), warns: $('.run-mode-badge').classList.contains('is-warning'), sentence: text('.run-mode-sentence') }`,
    )
    assert.deepEqual(seen, {
      badge: 'CLI running',
      warns: true,
      sentence: 'CLI mode is running (PID 4242) - stop it in the terminal before switching',
    })
    await context.close()
  })

  it('a refused switch tells the user and asks for the mode status again', async () => {
    const refusal = 'sonvex-cli mode is already running (pid 77) - stop it first'
    const { context, page } = await browser.open('#/settings', { rejects: { switch_to_cli: refusal } })
    const boxes = await answerBoxes(page)
    const seen = await inPage(
      page,
      `await until(() => calls('get_mode_status').length === 1)
       $('.switch-cli').click()
       await until(() => calls('get_mode_status').length === 2 && window.__boxesSeen.length === 2)
       return { exits: calls('exit_app').length }`,
    )
    assert.deepEqual(await boxes.seen(), [
      ['confirm', 'Switch to CLI Mode', 'Switch to CLI mode? The GUI will close and a terminal will run sonvex-cli serve'],
      ['notice', 'Switch failed', `Switch failed: ${refusal}`],
    ])
    assert.equal(seen.exits, 0)
    await context.close()
  })

  it('saves muteSync with the other server preferences unchanged', async () => {
    const prefs = { port: 9000, webPort: 8443, webAllowedOrigins: ['https://a.example'], mode: 'usb', bindAddress: '0.0.0.0', autoBind: false, outputDevice: 'x', muteSync: true }
    const { context, page } = await browser.open('#/settings', { answers: { get_server_prefs: prefs } })
    const saved = await inPage(
      page,
      `await until(() => $('.mute-sync-row [role="switch"]').getAttribute('aria-checked') === 'true' && calls('get_server_prefs').length >= 2)
       $('.mute-sync-row [role="switch"]').click()
       return (await fake.waitFor('save_server_prefs')).args.prefs`,
    )
    assert.deepEqual(saved, { ...prefs, muteSync: false })
    await context.close()
  })

  it('the Linux card offers the distributions and copies the chosen command', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { check_pipewire: { available: false, setup: false, device_exists: false, distro: 'fedora' } },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.distro-chip.is-selected')?.dataset.distro === 'fedora')
       const first = text('.install-command-text')
       $('.distro-chip[data-distro="arch"]').click()
       await settled()
       const title = $('.copy-command').title
       $('.copy-command').click()
       const copied = await fake.waitFor('clipboard_write_text')
       await until(() => $('.copy-command').title === 'Copied')
       return { badge: text('.virtual-device-badge'), first, chips: $$('.distro-chip').map((c) => c.textContent.trim()),
                title, copied: copied.args.text }`,
    )
    assert.deepEqual(seen, {
      badge: 'Not Available',
      first: 'sudo dnf install pipewire pipewire-pulseaudio',
      chips: ['Arch / Manjaro', 'Debian / Ubuntu', 'Fedora', 'openSUSE'],
      title: 'Copy Log',
      copied: 'sudo pacman -S pipewire pipewire-pulse',
    })
    await context.close()
  })

  it('on Linux without the Sonvex device: no "routing active", and the card creates the device', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        check_pipewire: { available: true, setup: true, device_exists: false, server: 'pulseaudio' },
        get_audio_devices: ['Speakers'],
        install_vbcable: { success: true, error_type: null, message: 'Installation and configuration complete' },
      },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.create-device-button'))
       const before = { routing: !!$('.routing-active'), fallback: !!$('.fallback-warning'),
                        missing: text('.sonvex-device-missing'), button: text('.create-device-button') }
       fake.answer('check_pipewire', { available: true, setup: true, device_exists: true, server: 'pulseaudio' })
       fake.answer('get_audio_devices', ['Sonvex Virtual Microphone', 'Speakers'])
       $('.create-device-button').click()
       await fake.waitFor('install_vbcable')
       await until(() => !$('.create-device-button') && $('.routing-active'))
       return { before, after: { routing: !!$('.routing-active'), fallback: !!$('.fallback-warning') },
                installs: calls('install_vbcable').length, steam: calls('install_steam_audio').length }`,
    )
    assert.deepEqual(seen, {
      before: {
        routing: false,
        fallback: true,
        missing: 'The Sonvex Microphone does not exist yet: until it does, the phone is heard on the speakers',
        button: 'Create Sonvex Microphone',
      },
      after: { routing: true, fallback: false },
      installs: 1,
      steam: 0,
    })
    await context.close()
  })

  const windowsCases = [
    ['no virtual device', ['Speakers'], 'Not Detected', true],
    ['a Steam Streaming device name although both checks say no', ['Speakers', 'Steam Streaming Microphone'], 'Installed', false],
  ]
  for (const [name, devices, badge, buttons] of windowsCases) {
    it(`the Windows card with ${name}`, async () => {
      const { context, page } = await browser.open('#/settings', { ua: 'windows', answers: { get_audio_devices: devices } })
      const seen = await inPage(
        page,
        `await until(() => calls('check_steam_audio').length === 1 && calls('check_vbcable').length === 1)
         await settled()
         return { platform: $('.virtual-device-card').dataset.platform, badge: text('.virtual-device-badge'),
                  buttons: $('.install-button') !== null, pipewire: calls('check_pipewire').length }`,
      )
      assert.deepEqual(seen, { platform: 'windows', badge, buttons, pipewire: 0 })
      await context.close()
    })
  }

  it('the install progress follows every line and goes when the command returns', async () => {
    const { context, page } = await browser.open('#/settings', {
      ua: 'windows',
      answers: {
        install_steam_audio: () => new Promise((resolve) => (globalThis.finishInstall = resolve)),
      },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.install-button'))
       $('.install-button').click()
       await until(() => $('.install-button').disabled && globalThis.finishInstall)
       const before = text('.install-button')
       fake.emit('virtual-audio-install-progress', 'Copying the driver')
       await until(() => text('.install-button') === 'Copying the driver')
       fake.emit('virtual-audio-install-progress', 'Configuring')
       await until(() => text('.install-button') === 'Configuring')
       globalThis.finishInstall({ success: false, error_type: 'uac_denied', message: 'denied' })
       await until(() => !$('.install-button').disabled)
       return { before, after: text('.install-button'), checks: calls('check_steam_audio').length }`,
    )
    assert.deepEqual(seen, { before: 'Installing...', after: 'Install Automatically', checks: 1 })
    await context.close()
  })
})
