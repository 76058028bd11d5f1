import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

// A panel that records every answer it gets and sends the requests named in `sends`.
function panelMarkup(sends, extra = '') {
  return `<p id="hello">panel</p><script>
window.answers = []
window.addEventListener('message', (event) => window.answers.push(event.data))
for (const message of ${JSON.stringify(sends)}) parent.postMessage(message, '*')
${extra}
</script>`
}

async function panelFrame(page) {
  for (;;) {
    const frame = page.frames().find((f) => f !== page.mainFrame())
    if (frame) {
      await frame.waitForFunction(() => Array.isArray(window.answers))
      return frame
    }
    await page.waitForEvent('frameattached')
  }
}

const bridgeCases = [
  { __sonvex: 1, id: 'cfg', api: 'get_config', args: { id: 'other.plugin' } },
  { __sonvex: '1', id: 'text-marker', api: 'get_config' },
  { __sonvex: 1, api: 'get_config' },
  { __sonvex: 1, id: 'rl', api: 'reload' },
  { __sonvex: 1, id: 'log', api: 'log', args: { message: 'hi' } },
]

describe('panel window', { concurrency }, () => {
  it('shows the decoded ids and answers only bridge messages, always for its own plugin', async () => {
    const { context, page } = await browser.open('#/plugin/com.example.pad/main%20panel', {
      answers: {
        get_plugin_panel: panelMarkup(bridgeCases),
        get_plugin_config: (args) => ({ for: args.id }),
      },
    })
    const frame = await panelFrame(page)
    await frame.waitForFunction(() => window.answers.filter((a) => a.__sonvex === 1).length === 3)
    const answers = await frame.evaluate(() => window.answers.map(({ id, ok, value, error }) => ({ id, ok, value, error })))
    const seen = await inPage(
      page,
      `return { header: text('.panel-title'), panel: calls('get_plugin_panel')[0].args,
                config: calls('get_plugin_config').map((c) => c.args), triggers: calls('plugin_trigger').map((c) => c.args) }`,
    )
    assert.equal(seen.header, 'com.example.pad · main panel')
    assert.deepEqual(seen.panel, { pluginId: 'com.example.pad', panelId: 'main panel' })
    assert.deepEqual(seen.config, [{ id: 'com.example.pad' }])
    assert.deepEqual(seen.triggers, [{ pluginId: 'com.example.pad', action: 'log', payload: '{"level":"info","message":"hi"}' }])
    assert.deepEqual(
      answers.sort((a, b) => a.id.localeCompare(b.id)),
      [
        { id: 'cfg', ok: true, value: { for: 'com.example.pad' }, error: undefined },
        { id: 'log', ok: true, value: null, error: undefined },
        { id: 'rl', ok: false, value: undefined, error: 'unknown panel api: reload' },
      ],
    )
    await context.close()
  })

  it('forwards console output and uncaught errors, and still logs locally', async () => {
    const { context, page } = await browser.open('#/plugin/pad/main', {
      answers: {
        get_plugin_panel: panelMarkup(
          [],
          `window.start = () => { console.log('state', { volume: 3 }); console.warn('careful'); setTimeout(() => { throw new Error('boom') }) }`,
        ),
      },
    })
    const local = []
    page.on('console', (message) => local.push(message.text()))
    await (await panelFrame(page)).evaluate(() => window.start())
    const payloads = await inPage(
      page,
      `await until(() => calls('plugin_trigger').length === 3)
       return calls('plugin_trigger').map((c) => [c.args.action, JSON.parse(c.args.payload)])`,
    )
    assert.deepEqual(payloads, [
      ['log', { level: 'info', message: 'state {"volume":3}' }],
      ['log', { level: 'warn', message: 'careful' }],
      ['log', { level: 'error', message: 'uncaught: Uncaught Error: boom' }],
    ])
    assert.ok(local.some((line) => line.startsWith('state')), `local console: ${local}`)
    await context.close()
  })

  it('a message posted by the page itself gets no answer', async () => {
    const { context, page } = await browser.open('#/plugin/pad/main', { answers: { get_plugin_panel: panelMarkup([]) } })
    await panelFrame(page)
    const seen = await inPage(
      page,
      `window.postMessage({ __sonvex: 1, id: 'self', api: 'get_config' }, '*')
       await new Promise((resolve) => window.addEventListener('message', resolve, { once: true }))
       await settled()
       return calls('get_plugin_config').length`,
    )
    assert.equal(seen, 0)
    await context.close()
  })

  it('shows a refused panel as text and closes once, after its exit animation', async () => {
    const { context, page } = await browser.open('#/plugin/pad/missing', { rejects: { get_plugin_panel: 'unknown panel missing' } })
    const seen = await inPage(
      page,
      `await until(() => $('.panel-error'))
       $('.panel-close').click()
       $('.panel-close').click()
       await fake.waitFor('window_destroy')
       await settled()
       return { error: text('.panel-error'), frame: $('iframe') === null, destroys: calls('window_destroy').length,
                opacity: getComputedStyle($('.panel-window')).opacity }`,
    )
    assert.deepEqual(seen, { error: 'unknown panel missing', frame: true, destroys: 1, opacity: '0' })
    await context.close()
  })
})

describe('panel section', { concurrency }, () => {
  it('loads the panel again when the colour mode or the language changes', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        list_plugins: [plugin('pad', { ui: { panels: [{ id: 'main', label: 'Main' }] } })],
        get_plugin_panel: panelMarkup([{ __sonvex: 1, id: 'loc', api: 'locale' }]),
        get_app_locale: 'en',
      },
    })
    const seen = await inPage(
      page,
      `await until(() => $('.settings-nav-item[data-id="panel:pad:main"]'))
       await show('panel:pad:main')
       await until(() => $('.panel-frame') && calls('get_app_locale').length === 1)
       const srcdoc = $('.panel-frame').srcdoc
       const changeKey = (key, value) => {
         localStorage.setItem(key, value)
         window.dispatchEvent(new StorageEvent('storage', { key, newValue: value }))
       }
       changeKey('sonvex_color_mode', 'dark')
       await until(() => calls('get_plugin_panel').length === 2 && $('.panel-frame') && calls('get_app_locale').length === 2)
       const darkDoc = $('.panel-frame').srcdoc
       changeKey('sonvex_language', 'zh')
       await until(() => calls('get_plugin_panel').length === 3 && $('.panel-frame') && calls('get_app_locale').length === 3)
       return { tokensChanged: srcdoc.slice(0, srcdoc.indexOf('</style>')) !== darkDoc.slice(0, darkDoc.indexOf('</style>')),
                sandbox: $('.panel-frame').getAttribute('sandbox'), loads: calls('get_plugin_panel').length }`,
    )
    assert.deepEqual(seen, { tokensChanged: true, sandbox: 'allow-scripts allow-popups', loads: 3 })
    await context.close()
  })
})
