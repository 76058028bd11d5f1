import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { answerBoxes, concurrency } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

const storedChain = ['AEC', 'NoiseReduction', 'Dereverb', 'Equalizer', 'Amplifier', 'AGC', 'VAD']
const settings = (fields = {}) => ({
  gain: 0,
  nsEnabled: false,
  nsType: 'Silvane',
  nsIntensity: 50,
  dereverbEnabled: false,
  dereverbLevel: 50,
  agcEnabled: false,
  agcTarget: 16000,
  agcAttack: 50,
  agcDecay: 50,
  vadEnabled: false,
  vadThreshold: -40,
  aecEnabled: true,
  outputBufferMs: 300,
  processingChain: storedChain,
  equalizer: { enabled: false, preAmp: 0, gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  ...fields,
})

// Sets a range input as a drag step does: one input event per value.
const slide = `const slide = (selector, value) => {
  const input = $(selector)
  input.value = String(value)
  input.dispatchEvent(new Event('input', { bubbles: true }))
}`

describe('audio section', { concurrency }, () => {
  const aecCases = [
    ['unsupported_os', { available: false, enabled: false, reason: 'unsupported_os' }, 'Not available on this system', false],
    ['reference_lost', { available: false, enabled: false, reason: 'reference_lost' }, 'Automatically disabled: audio reference is unavailable', true],
  ]
  for (const [reason, status, hint, keepsAec] of aecCases) {
    it(`echo cancellation with reason ${reason}`, async () => {
      const { context, page } = await browser.open('#/settings', {
        answers: { get_aec_status: status, get_audio_settings: settings() },
      })
      const seen = await inPage(
        page,
        `${slide}
         await show('audio')
         await until(() => calls('set_spectrum_streaming').length === 1)
         const updates = calls('update_audio_settings').length
         slide('.gain-card input', 5)
         await until(() => calls('update_audio_settings').length === updates + 1)
         const sent = calls('update_audio_settings').at(-1).args.settings
         const preview = text('.chain-preview')
         $('.chain-card').click()
         await until(() => $('.chain-row'))
         return { hint: text('.aec-hint'), disabled: $('.aec-card [role="switch"]').disabled,
                  previewHasAec: preview.includes('Acoustic Echo Cancellation'),
                  dialog: $$('.chain-row').map((row) => row.dataset.entry),
                  aecEnabled: sent.aecEnabled, chain: sent.processingChain, gain: sent.gain }`,
      )
      const withoutAec = storedChain.filter((entry) => entry !== 'AEC')
      assert.deepEqual(seen, {
        hint,
        disabled: true,
        previewHasAec: keepsAec,
        dialog: keepsAec ? storedChain : withoutAec,
        aecEnabled: !keepsAec ? false : true,
        chain: keepsAec ? storedChain : withoutAec,
        gain: 5,
      })
      await context.close()
    })
  }

  it('streams the spectrum only while shown and draws it', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `await show('audio')
       await until(() => calls('set_spectrum_streaming').length === 1)
       fake.emit('audio-spectrum', { raw: Array(64).fill(0.9), processed: [0.5] })
       const canvas = await until(() => $('.spectrum-canvas'))
       const painted = () => {
         const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data
         for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true
         return false
       }
       await until(painted)
       await show('general')
       await until(() => calls('set_spectrum_streaming').length === 2)
       return calls('set_spectrum_streaming').map((c) => c.args.enabled)`,
    )
    assert.deepEqual(seen, [true, false])
    await context.close()
  })

  it('twenty quick changes send twenty whole records in order, the last with the final values', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `${slide}
       await show('audio')
       await until(() => calls('set_spectrum_streaming').length === 1)
       const first = calls('update_audio_settings').length
       for (let step = 1; step <= 20; step++) {
         slide('.gain-card input', step)
         await new Promise((r) => setTimeout(r, 0))
       }
       await until(() => calls('update_audio_settings').length >= first + 20)
       await settled()
       const sent = calls('update_audio_settings').slice(first).map((c) => c.args.settings)
       return { gains: sent.map((s) => s.gain), keys: Object.keys(sent.at(-1)).length, device: 'audioDevice' in sent.at(-1) }`,
    )
    assert.deepEqual(seen.gains, Array.from({ length: 20 }, (_, i) => i + 1))
    assert.equal(seen.keys, 16)
    assert.equal(seen.device, false)
    await context.close()
  })

  it('a refused save is told in the page\'s notice and the slider returns to the stored value', async () => {
    const { context, page } = await browser.open('#/settings', { answers: { get_audio_settings: settings({ gain: 2 }) } })
    const shown = await answerBoxes(page)
    const seen = await inPage(
      page,
      `${slide}
       await show('audio')
       await until(() => calls('set_spectrum_streaming').length === 1)
       fake.reject('update_audio_settings', 'Failed to persist settings: write settings.json failed: No space left on device')
       const first = calls('update_audio_settings').length
       slide('.gain-card input', 5)
       await until(() => calls('update_audio_settings').length === first + 1)
       await until(() => window.__boxesSeen.length === 1 && $('.gain-card input').value === '2')
       await settled()
       return { sent: calls('update_audio_settings').slice(first).map((c) => c.args.settings.gain), shown: $('.gain-card input').value }`,
    )
    assert.deepEqual(seen, { sent: [5], shown: '2' })
    assert.deepEqual(await shown.seen(), [
      ['notice', 'The setting was not saved',
       'The change was not stored and is not in use:\nFailed to persist settings: write settings.json failed: No space left on device'],
    ])
    await context.close()
  })

  it('an unknown noise suppressor is shown and sent as Silvane', async () => {
    const { context, page } = await browser.open('#/settings', { answers: { get_audio_settings: settings({ nsType: 'Mystery', nsEnabled: true }) } })
    const seen = await inPage(
      page,
      `await show('audio')
       await until(() => calls('update_audio_settings').length === 1)
       return { shown: $('.ns-type.is-primary').dataset.type, sent: calls('update_audio_settings')[0].args.settings.nsType }`,
    )
    assert.deepEqual(seen, { shown: 'Silvane', sent: 'Silvane' })
    await context.close()
  })

  it('the chain dialog reorders with the pointer and places DSP plugins with numbered repeats', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [
          plugin('mix', { kind: 'dsp', dsp: { allowMultipleNodes: true }, nameI18n: { en: 'Mixer' } }),
          plugin('idle', { kind: 'dsp', loaded: false }),
        ],
        get_audio_settings: settings({ processingChain: ['AEC', 'Plugin:mix', 'NoiseReduction', 'Plugin:mix', 'Plugin:idle'] }),
      },
    })
    const labels = await inPage(
      page,
      `await show('audio')
       await until(() => calls('set_spectrum_streaming').length === 1)
       $('.chain-card').click()
       await until(() => $$('.chain-row').length === 4)
       return $$('.chain-row').map((row) => row.querySelector('.chain-label').textContent)`,
    )
    assert.deepEqual(labels, ['Acoustic Echo Cancellation', 'Mixer', 'Noise Reduction', 'Mixer #2'])
    const handle = await page.locator('.chain-row[data-row-index="0"] .chain-handle').boundingBox()
    const target = await page.locator('.chain-row[data-row-index="2"]').boundingBox()
    const before = await inPage(page, `return calls('update_audio_settings').length`)
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2)
    await page.mouse.down()
    await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 4 })
    await page.mouse.up()
    const seen = await inPage(
      page,
      `await until(() => calls('update_audio_settings').length === ${before} + 1)
       return { rows: $$('.chain-row').map((row) => row.dataset.entry), sent: calls('update_audio_settings').at(-1).args.settings.processingChain }`,
    )
    const order = ['Plugin:mix', 'NoiseReduction', 'AEC', 'Plugin:mix']
    assert.deepEqual(seen, { rows: order, sent: order })
    await context.close()
  })
})

describe('equalizer section', () => {
  it('takes no preset while disabled; enabled, "Deep Voice" sends one update with the ten gains', async () => {
    const { context, page } = await browser.open('#/settings')
    const seen = await inPage(
      page,
      `await until(() => calls('get_audio_settings').length === 1)
       await settled()
       await show('equalizer')
       const locked = $('.equalizer-controls').classList.contains('is-disabled') && getComputedStyle($('.equalizer-controls')).pointerEvents === 'none'
       $('.equalizer-head [role="switch"]').click()
       await until(() => calls('update_audio_settings').length === 1)
       await choose('.equalizer-presets', 'DeepVoice')
       await until(() => calls('update_audio_settings').length === 2)
       await settled()
       const sent = calls('update_audio_settings').map((c) => c.args.settings.equalizer)
       const label = text('.equalizer-presets .select-value')
       const curve = $('.equalizer-curve path').getAttribute('d').startsWith('M 5 40 C 10 40')
       // A band moved off the preset: the label no longer claims it.
       $('.equalizer-band [data-band="0"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }))
       await until(() => calls('update_audio_settings').length === 3)
       await settled()
       return { locked, count: sent.length, enabled: sent[0].enabled, gains: sent[1].gains, label, curve,
                edited: text('.equalizer-presets .select-value') }`,
    )
    assert.deepEqual(seen, {
      locked: true,
      count: 2,
      enabled: true,
      gains: [3, 4, 4, 3, 1, 0, -1, -2, -2, -1],
      label: 'Deep Voice',
      curve: true,
      edited: 'Custom',
    })
    await context.close()
  })

  it('a band follows a pointer drag up and down, and the arrow and page keys', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { get_audio_settings: settings({ equalizer: { enabled: true, preAmp: 0, gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] } }) },
    })
    const box = await inPage(
      page,
      `await until(() => calls('get_audio_settings').length === 1)
       await settled()
       await show('equalizer')
       await settled()
       const r = $('.equalizer-band [data-band="3"]').getBoundingClientRect()
       return { x: r.x + r.width / 2, y: r.y + r.height / 2, height: r.height }`,
    )
    // The gain of band 3 in the newest update, once it passes the test.
    const sentGain = (test) =>
      inPage(page, `const gain = () => calls('update_audio_settings').at(-1)?.args.settings.equalizer.gains[3] ?? 0
         await until(() => (${test})(gain()))
         return gain()`)
    await page.mouse.move(box.x, box.y)
    await page.mouse.down()
    await page.mouse.move(box.x, box.y - box.height * 0.3, { steps: 10 })
    await page.mouse.up()
    const up = await sentGain('(g) => g > 3')
    await page.mouse.move(box.x, box.y)
    await page.mouse.down()
    await page.mouse.move(box.x, box.y + box.height * 0.4, { steps: 10 })
    await page.mouse.up()
    const down = await sentGain('(g) => g < -3')
    await page.keyboard.press('ArrowUp')
    const key = await sentGain(`(g) => g !== ${down}`)
    const slider = await inPage(page, `const el = $('.equalizer-band [data-band="3"]')
       return { role: el.getAttribute('role'), orientation: el.getAttribute('aria-orientation'), now: el.getAttribute('aria-valuenow'), text: el.getAttribute('aria-valuetext'), focused: document.activeElement === el }`)
    assert.ok(up > 8 && up < 10, `a drag up by 30 % gives about +9 dB, got ${up}`)
    assert.ok(down < -11 && down > -13, `a drag down by 40 % gives about -12 dB, got ${down}`)
    assert.equal(key, Math.round((down + 0.1) * 10) / 10)
    assert.deepEqual(slider, { role: 'slider', orientation: 'vertical', now: String(key), text: `${key.toFixed(1)} dB`, focused: true })
    await context.close()
  })
})
