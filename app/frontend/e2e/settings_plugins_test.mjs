import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { answerBoxes, concurrency } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

// Opens the Plugins section and waits for its first list.
const openSection = `await show('plugins')
  await until(() => calls('list_plugins').length >= 2 && !$('.plugins-loading'))
  const card = (id) => $('.plugin-card[data-id="' + id + '"]')
  const typeInto = (selector, value) => {
    const input = $(selector)
    input.value = value
    input.dispatchEvent(new Event('input', { bubbles: true }))
  }`

describe('plugin list', { concurrency }, () => {
  it('a refused enable shows the host text at the top and on the card after the list reloads', async () => {
    const refusal = 'missing dependency com.x.base for com.x.pad'
    const { context, page } = await browser.open('#/settings', {
      answers: { list_plugins: [plugin('pad', { enabled: false, author: 'Ann', capabilities: ['audio:read'] })] },
      rejects: { set_plugin_enabled: refusal },
    })
    const seen = await inPage(
      page,
      `${openSection}
       const meta = text('.plugin-card-meta')
       const lists = calls('list_plugins').length
       card('pad').querySelector('[role="switch"]').click()
       // The market's own read of the list may land in between: wait for the reload to end.
       await until(() => calls('set_plugin_enabled').length === 1 && calls('list_plugins').length > lists &&
                         !$('[data-action="refresh"] .is-turning') && text('.plugins-error'))
       await settled()
       return { meta, sent: calls('set_plugin_enabled').map((c) => c.args), top: text('.plugins-error'),
                onCard: text('.plugin-card-error'), state: text('.plugin-enable-text > :not(.is-hidden)'),
                busy: card('pad').querySelector('[role="switch"]').disabled }`,
    )
    assert.deepEqual(seen, {
      meta: 'pad · v1.0.0 · Ann',
      sent: [{ id: 'pad', enabled: true }],
      top: refusal,
      onCard: refusal,
      state: 'Disabled',
      busy: false,
    })
    await context.close()
  })

  it('uninstalling asks first; Cancel keeps the plugin, Uninstall removes it', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { list_plugins: [plugin('pad', { nameI18n: { en: 'Sound Pad' } }), plugin('echo')] },
    })
    const seen = await inPage(
      page,
      `${openSection}
       card('pad').querySelector('.plugin-uninstall').click()
       await until(() => $('.plugin-uninstall-confirm'))
       const question = card('pad').querySelector('.plugin-uninstall-confirm span').textContent
       card('pad').querySelector('.plugin-uninstall-no').click()
       await until(() => !$('.plugin-uninstall-confirm'))
       const afterCancel = calls('uninstall_plugin').length
       fake.answer('list_plugins', [${JSON.stringify(plugin('echo'))}])
       card('pad').querySelector('.plugin-uninstall').click()
       await until(() => $('.plugin-uninstall-yes'))
       $('.plugin-uninstall-yes').click()
       await until(() => !card('pad'))
       return { question, afterCancel, sent: calls('uninstall_plugin').map((c) => c.args), left: $$('.plugin-card').map((c) => c.dataset.id) }`,
    )
    assert.deepEqual(seen, { question: 'Uninstall Sound Pad?', afterCancel: 0, sent: [{ id: 'pad' }], left: ['echo'] })
    await context.close()
  })

  it('sound pads show their sounds and play one with its id; without sounds they say how to add them', async () => {
    const pad = { route: 'buttons', label: 'Pad', entry: null, panels: [] }
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [plugin('pad', { ui: pad }), plugin('bare', { ui: pad }), plugin('idle', { ui: pad, loaded: false })],
        get_plugin_config: (args) => (args.id === 'pad' ? { sounds: [{ id: 'bell', label: 'Bell' }, { id: 'horn' }] } : {}),
      },
    })
    const seen = await inPage(
      page,
      `${openSection}
       await until(() => $$('.plugin-sound').length === 2)
       card('pad').querySelector('.plugin-sound[data-sound="horn"]').click()
       const sent = (await fake.waitFor('plugin_trigger')).args
       return { sent, labels: $$('.plugin-sound').map((b) => b.textContent.trim()), bare: text('.plugin-card[data-id="bare"] .plugin-soundpad-empty'),
                idle: !!card('idle').querySelector('.plugin-soundpad'), read: [...new Set(calls('get_plugin_config').map((c) => c.args.id))].sort() }`,
    )
    assert.deepEqual(seen, {
      sent: { pluginId: 'pad', action: 'play', payload: '{"id":"horn"}' },
      labels: ['Bell', 'horn'],
      bare: 'Add sounds to plugin config to show buttons',
      idle: false,
      read: ['bare', 'pad'],
    })
    await context.close()
  })

  it('the updates box lists what is newer and an applied update leaves it', async () => {
    const update = { id: 'pad', currentVersion: '1.0.0', latestVersion: '1.2.0', updateUrl: 'https://example.invalid/pad.json' }
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [plugin('pad')],
        check_plugin_updates: [update],
        // Held open until the page lets it go.
        update_plugin: () => new Promise((resolve) => (window.releaseUpdate = () => resolve('1.2.0'))),
      },
    })
    const seen = await inPage(
      page,
      `${openSection}
       await until(() => $('.plugins-update'))
       const line = text('.plugins-update-text')
       $('.plugins-update-button').click()
       await until(() => window.releaseUpdate && $('.plugins-update-button').disabled)
       const running = text('.plugins-update-button')
       window.releaseUpdate()
       await until(() => !$('.plugins-updates'))
       return { line, running, sent: calls('update_plugin').map((c) => c.args), cached: calls('get_cached_plugin_updates').length,
                checked: calls('check_plugin_updates').length }`,
    )
    assert.deepEqual(seen, { line: 'pad: 1.0.0 → 1.2.0', running: 'Updating…', sent: [{ id: 'pad' }], cached: 1, checked: 1 })
    await context.close()
  })
})

describe('plugin tools', { concurrency }, () => {
  it('cached updates spare the check; a running check disables its button and a failed one keeps the list and says it failed', async () => {
    const cached = [{ id: 'pad', currentVersion: '1.0.0', latestVersion: '1.1.0', updateUrl: '' }]
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [plugin('pad')],
        get_cached_plugin_updates: cached,
        check_plugin_updates: () => new Promise((_, reject) => (window.failCheck = () => reject('offline'))),
      },
    })
    const seen = await inPage(
      page,
      `${openSection}
       await until(() => $('.plugins-update'))
       const checkedAtOpen = calls('check_plugin_updates').length
       const button = $('[data-action="check-updates"]')
       button.click()
       await until(() => window.failCheck && button.disabled)
       const turning = button.querySelector('.is-turning') !== null
       window.failCheck()
       await until(() => !button.disabled)
       const status = $('[data-role="update-status"] .load-failure-text')?.textContent.trim()
       return { checkedAtOpen, turning, lines: $$('.plugins-update-text').map((e) => e.textContent.trim()), status }`,
    )
    assert.deepEqual(seen, {
      checkedAtOpen: 0,
      turning: true,
      lines: ['pad: 1.0.0 → 1.1.0'],
      status: 'Update check failed: offline',
    })
    await context.close()
  })

  it('the search matches the untranslated name, id or description, trimmed and in any case', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [
          plugin('com.x.pad', { name: 'Sound Pad', nameI18n: { en: 'Board' } }),
          plugin('com.x.gate', { name: 'Gate', description: 'Cuts quiet NOISE' }),
        ],
      },
    })
    const seen = await inPage(
      page,
      `${openSection}
       const search = async (query) => {
         typeInto('.plugins-search', query)
         await settled()
         await until(() => !document.querySelector('.plugin-card-leave-active'))
         return $$('.plugin-card').map((c) => c.dataset.id).join(' ') || text('.plugins-no-match')
       }
       return [await search('  PAD '), await search('noise'), await search('x.gate'), await search('board'), await search('')]`,
    )
    assert.deepEqual(seen, ['com.x.pad', 'com.x.gate', 'com.x.gate', 'No plugins installed yet', 'com.x.pad com.x.gate'])
    await context.close()
  })
})

describe('plugin imports', () => {
  it('a dropped ZIP asks with its preview; a dropped folder is imported at once; the dialog picks zip files', async () => {
    const preview = { id: 'com.x.pad', name: 'Pad', version: '2.0.0', runtime: 'wasm', kind: 'utility', capabilities: ['network'] }
    const { context, page } = await browser.open('#/settings', { answers: { preview_plugin_zip: preview } })
    const boxes = await answerBoxes(page, [true, false])
    const seen = await inPage(
      page,
      `${openSection}
       fake.emit('shell:drag-drop', { type: 'enter' })
       await until(() => $('.plugins-drop-cover'))
       const cover = text('.plugins-drop-cover')
       const synced = calls('get_plugin_sync_status').length
       fake.emit('shell:drag-drop', { type: 'drop', paths: ['/tmp/drops/X.ZIP'] })
       await until(() => calls('import_plugin').length === 1)
       const covered = !!$('.plugins-drop-cover')
       fake.emit('shell:drag-drop', { type: 'drop', paths: ['/tmp/drops/folder'] })
       // Both imports have read the list again and the empty list shows its import button.
       await until(() => calls('get_plugin_sync_status').length === synced + 2 && $('.plugins-import')?.disabled === false)
       fake.answer('dialog_open', '/tmp/picked.zip')
       $('.plugins-import').click()
       await until(() => calls('preview_plugin_zip').length === 2 && window.__boxesSeen.length === 2)
       await until(() => !$('.plugins-import').disabled)
       await settled()
       return { cover, covered, previews: calls('preview_plugin_zip').map((c) => c.args.zipPath),
                imports: calls('import_plugin').map((c) => c.args.source), filters: calls('dialog_open')[0].args.filters }`,
    )
    assert.deepEqual(seen, {
      cover: 'Drop a plugin folder or .zip into the plugins folder, then refresh',
      covered: false,
      previews: ['/tmp/drops/X.ZIP', '/tmp/picked.zip'],
      imports: ['/tmp/drops/X.ZIP', '/tmp/drops/folder'],
      filters: [{ name: 'Sonvex plugin', extensions: ['zip'] }],
    })
    const questions = await boxes.seen()
    assert.equal(questions.length, 2)
    assert.deepEqual(questions[0].slice(0, 2), ['confirm', 'Install this plugin?'])
    assert.equal(
      questions[0][2],
      [
        'Name: Pad (com.x.pad)',
        'Version: 2.0.0',
        'Type: wasm',
        '',
        'Requested capabilities:',
        '  · network',
        '',
        'Installing means you trust the plugin author. Please verify the source.',
      ].join('\n'),
    )
    await context.close()
  })
})

describe('plugin details', { concurrency }, () => {
  const schema = {
    fields: [
      { key: 'gain', fieldType: 'number', label: null, description: null, default: 2, min: null, max: null, step: null, options: [] },
      { key: 'name', fieldType: 'string', label: 'Name', description: null, default: null, min: null, max: null, step: null, options: [] },
      { key: 'loud', fieldType: 'boolean', label: 'Loud', description: 'Louder', default: true, min: null, max: null, step: null, options: [] },
    ],
  }

  it('the schema form offers 0 to 10 in steps of 0.01 and stops at the first refused field without "Saved"', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [plugin('pad', { configSchema: schema })],
        get_plugin_config: { name: 'kept' },
        set_plugin_config: (args) => {
          if (args.key === 'name') throw new Error('name refused by the plugin')
          return null
        },
      },
    })
    const seen = await inPage(
      page,
      `${openSection}
       card('pad').querySelector('.plugin-open-config').click()
       await until(() => $('.plugin-config-field[data-key="gain"] input[type="range"]') && $('.plugin-config-text')?.value === 'kept')
       const range = $('.plugin-config-field[data-key="gain"] input[type="range"]')
       const limits = [range.min, range.max, range.step, range.value]
       const titles = $$('.plugin-config-title').map((e) => e.textContent.trim())
       $('.plugin-config-save').click()
       await until(() => text('.plugins-error') && !$('.plugin-config-save').disabled)
       await settled()
       return { limits, titles, saved: calls('set_plugin_config').map((c) => [c.args.id, c.args.key, c.args.value]),
                error: text('.plugins-error'), marks: $$('.plugin-config-saved, .plugin-details-saved').length }`,
    )
    assert.deepEqual(seen, {
      limits: ['0', '10', '0.01', '2'],
      titles: ['gain', 'Name', 'Loud'],
      saved: [
        ['pad', 'gain', 2],
        ['pad', 'name', 'kept'],
      ],
      error: 'name refused by the plugin',
      marks: 0,
    })
    await context.close()
  })

  it('the free-form editor refuses text that is not JSON and saves an object member by member', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: { list_plugins: [plugin('pad')], get_plugin_logs: ['[pad] started', '[pad] ready'] },
    })
    const seen = await inPage(
      page,
      `${openSection}
       card('pad').querySelector('.plugin-open-logs').click()
       await until(() => $('.plugin-logs'))
       const logs = $('.plugin-logs').textContent
       $('.plugin-details-tab[data-tab="config"]').click()
       await until(() => $('.plugin-free-text'))
       const initial = $('.plugin-free-text').value
       typeInto('.plugin-free-text', 'volume = 3')
       $('.plugin-free-save').click()
       await until(() => text('.plugins-error'))
       const refused = { error: text('.plugins-error'), saves: calls('set_plugin_config').length }
       typeInto('.plugin-free-text', '{"volume": 3, "mode": {"fast": true}}')
       $('.plugin-free-save').click()
       await until(() => $('.plugin-details-saved'))
       return { logs, initial, refused, saved: calls('set_plugin_config').map((c) => [c.args.key, c.args.value]), error: $('.plugins-error') }`,
    )
    assert.equal(seen.logs, '[pad] started\n[pad] ready')
    assert.equal(seen.initial, '{}')
    assert.equal(seen.refused.saves, 0)
    assert.match(seen.refused.error, /JSON/)
    assert.deepEqual(seen.saved, [
      ['volume', 3],
      ['mode', { fast: true }],
    ])
    assert.equal(seen.error, null)
    await context.close()
  })
})
