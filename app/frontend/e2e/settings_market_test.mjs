import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { concurrency, newContext, openView } from './harness.mjs'
import { inPage, plugin, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

// The catalogue host on loopback: each test gets a folder of its own, which answers
// what that test set for a path, with CORS, and remembers every request; so tests
// can run side by side.
const hosts = new Map()
let origin = ''
let server
before(async () => {
  server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1')
    const [, folder, ...rest] = url.pathname.split('/')
    const host = hosts.get(folder)
    const inside = new URL('/' + rest.join('/') + url.search, 'http://127.0.0.1')
    host?.requests.push(inside)
    const route = host?.routes.get(inside.pathname) ?? { status: 404, body: 'missing' }
    response
      .writeHead(route.status, {
        'access-control-allow-origin': '*',
        'content-type': route.type ?? 'application/json',
      })
      .end(typeof route.body === 'string' ? route.body : JSON.stringify(route.body))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${server.address().port}`
})
after(() => new Promise((resolve) => server.close(resolve)))

function catalogueHost() {
  const folder = `host${hosts.size + 1}`
  const host = {
    url: `${origin}/${folder}`,
    routes: new Map(),
    requests: [],
    serve: (path, body, status = 200, type) => host.routes.set(path, { status, body, type }),
    catalogRequests: () => host.requests.filter((url) => url.pathname === '/market.json'),
  }
  hosts.set(folder, host)
  return host
}

function entry(id, fields = {}) {
  return {
    id,
    name: id[0].toUpperCase() + id.slice(1),
    version: '1.0.0',
    runtime: 'wasm',
    kind: 'utility',
    capabilities: [],
    manifestUrl: `https://plugins.example/${id}/plugin.json`,
    downloadUrl: `https://plugins.example/${id}.zip`,
    ...fields,
  }
}

const catalog = [
  entry('echo', { kind: 'dsp', description: 'Adds an echo', capabilities: ['audio'], author: 'Ann', license: 'MIT' }),
  entry('timer', { descriptionI18n: { 'zh-CN': '计时器' }, homepage: 'https://example.com/timer/', platforms: ['windows'] }),
  entry('pad', { kind: 'ui', description: 'Sound pad', readmeUrl: 'pad/README.md', arches: ['x86_64'] }),
]

// The settings window on the Plugins section with the market's addresses on the
// test's host; `answers` go to the fake bridge.
async function openPlugins(host, { answers = {}, storage } = {}) {
  const context = await newContext(browser.browser, { answers })
  await context.addInitScript((base) => {
    globalThis.__SONVEX_ENDPOINTS__ = { marketCatalog: `${base}/market.json`, marketFiles: `${base}/` }
  }, host.url)
  const page = await openView(context, browser.server.url, '#/settings', { storage })
  await page.setViewportSize({ width: 1000, height: 680 })
  await inPage(page, `await show('plugins')`)
  return { context, page }
}

const market = `
const cards = () => $$('.market-card').map((c) => c.dataset.id)
const card = (id) => $('.market-card[data-id="' + id + '"]')
const openMarket = async () => { $('[data-action="open-market"]').click(); return until(() => $('.plugin-market')) }
`

describe('plugin market', { concurrency }, () => {
  it('shows a failed catalogue load with its status and address, and Retry loads it', async () => {
    const host = catalogueHost()
    host.serve('/market.json', 'down', 503, 'text/plain')
    const { context, page } = await openPlugins(host)
    const failed = await inPage(
      page,
      `${market}
       await openMarket()
       return (await until(() => text('.market-failure .load-failure-text')))`,
    )
    assert.equal(failed, `Failed to load market: HTTP 503 ${host.url}/market.json`)
    host.serve('/market.json', { plugins: catalog })
    const after = await inPage(
      page,
      `${market}
       $('.market-retry').click()
       await until(() => cards().length === 3)
       return { failure: $('.market-failure') !== null, search: $('.market-search') !== null }`,
    )
    assert.deepEqual(after, { failure: false, search: true })
    const stamps = host.catalogRequests().map((url) => url.searchParams.get('t'))
    assert.equal(stamps.length, 2)
    assert.ok(stamps.every((stamp) => /^\d+$/.test(stamp)))
    await context.close()
  })

  it('filters by kind and search, puts a description in the interface language first and marks installed plugins', async () => {
    const host = catalogueHost()
    host.serve('/market.json', { plugins: catalog })
    const { context, page } = await openPlugins(host, {
      answers: { list_plugins: [plugin('echo')] },
      storage: { sonvex_language: 'zh' },
    })
    const seen = await inPage(
      page,
      `${market}
       await openMarket()
       await until(() => cards().length === 3 && card('echo').querySelector('.market-check'))
       const order = cards()
       const echo = card('echo')
       const chipsOf = (id) => [...card(id).querySelectorAll('.market-chip')].map((c) => c.textContent)
       const details = { byline: text('.market-card[data-id="echo"] .market-byline'), chips: cards().map(chipsOf),
                         homepage: card('timer').querySelector('.market-homepage').title }
       card('timer').querySelector('.market-homepage').click()
       const opened = (await fake.waitFor('opener_open_url')).args.url
       const chips = $$('.market-kind-chip').map((c) => c.dataset.kind)
       $('.market-kind-chip[data-kind="dsp"]').click()
       await until(() => cards().length === 1)
       const dsp = cards()
       $('.market-kind-chip[data-kind="all"]').click()
       const search = $('.market-search')
       search.value = '  计时 '
       search.dispatchEvent(new Event('input'))
       await until(() => cards().length === 1)
       const found = cards()
       search.value = 'nothing like it'
       search.dispatchEvent(new Event('input'))
       await until(() => $('.market-no-match'))
       $('.market-close').click()
       await until(() => !$('.plugin-market'))
       await openMarket()
       return { order, chips, dsp, found, details, opened, installedDisabled: echo.querySelector('.market-install').disabled }`,
    )
    assert.deepEqual(seen.order, ['timer', 'echo', 'pad'])
    assert.deepEqual(seen.chips, ['all', 'dsp', 'utility', 'ui'])
    assert.deepEqual(seen.dsp, ['echo'])
    assert.deepEqual(seen.found, ['timer'])
    assert.equal(seen.installedDisabled, true)
    assert.deepEqual(seen.details, {
      byline: 'Ann · MIT',
      chips: [['windows'], ['audio'], ['x86_64']],
      homepage: 'example.com/timer',
    })
    assert.equal(seen.opened, 'https://example.com/timer/')
    // Closing and opening again loads nothing.
    assert.equal(host.catalogRequests().length, 1)
    await context.close()
  })

  it('installs after the capability box, showing "Installing…" and then the percentage, and marks the plugin installed', async () => {
    const host = catalogueHost()
    host.serve('/market.json', { plugins: catalog })
    const { context, page } = await openPlugins(host, {
      answers: {
        preview_plugin_from_url: { id: 'pad', name: 'Pad', version: '1.0.0', runtime: 'wasm', kind: 'ui', capabilities: ['network', 'storage'] },
        install_plugin_from_url: () => new Promise((resolve) => (window.finishInstall = resolve)),
      },
    })
    const seen = await inPage(
      page,
      `${market}
       await openMarket()
       await until(() => card('pad'))
       card('pad').querySelector('.market-install').click()
       const preview = await fake.waitFor('preview_plugin_from_url')
       await until(() => card('pad').querySelector('.market-preview'))
       const capabilities = [...card('pad').querySelectorAll('.market-preview .market-chip')].map((c) => c.textContent)
       card('pad').querySelector('.market-confirm').click()
       const install = await fake.waitFor('install_plugin_from_url')
       await until(() => window.finishInstall)
       const button = () => card('pad').querySelector('.market-install')
       const before = { text: button().textContent, cancel: card('pad').querySelector('.market-cancel-download') !== null }
       fake.emit('plugin-download-progress', { id: 'pad', downloaded: 0, total: 0, done: false })
       await until(() => card('pad').querySelector('.market-cancel-download'))
       const unknownSize = button().textContent
       fake.emit('plugin-download-progress', { id: 'pad', downloaded: 512, total: 1024, done: false })
       await until(() => button().textContent.includes('%'))
       const half = button().textContent
       fake.answer('list_plugins', [${JSON.stringify(plugin('pad'))}])
       const lists = calls('list_plugins').length
       window.finishInstall('pad')
       await until(() => button().querySelector('.market-check') && calls('list_plugins').length > lists)
       return { preview: preview.args, capabilities, install: install.args, before, unknownSize, half,
                disabled: button().disabled, box: card('pad').querySelector('.market-preview') !== null }`,
    )
    assert.deepEqual(seen.preview, { manifestUrl: 'https://plugins.example/pad/plugin.json' })
    assert.deepEqual(seen.capabilities, ['network', 'storage'])
    assert.deepEqual(seen.install, { id: 'pad', zipUrl: 'https://plugins.example/pad.zip' })
    assert.deepEqual(seen.before, { text: 'Installing…', cancel: false })
    assert.equal(seen.unknownSize, 'Installing…')
    assert.equal(seen.half, '50% ')
    assert.equal(seen.disabled, true)
    assert.equal(seen.box, false)
    await context.close()
  })

  it('a cancelled download shows no failure, and a refused preview shows its text', async () => {
    const host = catalogueHost()
    host.serve('/market.json', { plugins: catalog })
    const { context, page } = await openPlugins(host, {
      answers: {
        preview_plugin_from_url: { id: 'echo', name: 'Echo', version: '1.0.0', runtime: 'wasm', kind: 'dsp', capabilities: [] },
        install_plugin_from_url: () => new Promise((_, reject) => (window.failInstall = reject)),
      },
    })
    const seen = await inPage(
      page,
      `${market}
       await openMarket()
       await until(() => card('echo'))
       card('echo').querySelector('.market-install').click()
       await until(() => card('echo').querySelector('.market-confirm'))
       card('echo').querySelector('.market-confirm').click()
       await until(() => window.failInstall)
       fake.emit('plugin-download-progress', { id: 'echo', downloaded: 10, total: 100, done: false })
       await until(() => card('echo').querySelector('.market-cancel-download'))
       card('echo').querySelector('.market-cancel-download').click()
       const cancel = await fake.waitFor('cancel_plugin_download')
       window.failInstall('download cancelled')
       await until(() => card('echo').querySelector('.market-install').textContent.trim() === 'Install')
       const failureAfterCancel = $('.market-failure') !== null
       fake.reject('preview_plugin_from_url', 'manifest has no id')
       card('timer').querySelector('.market-install').click()
       await until(() => $('.market-failure'))
       return { cancel: cancel.args, failureAfterCancel, failure: text('.market-failure .load-failure-text'),
                box: $('.market-preview') !== null, listStays: $$('.market-card').length }`,
    )
    assert.deepEqual(seen, {
      cancel: { id: 'echo' },
      failureAfterCancel: false,
      failure: 'Failed to load market: manifest has no id',
      box: false,
      listStays: 3,
    })
    await context.close()
  })

  it('shows a sanitised README, opens its links outside, and Escape closes it', async () => {
    const host = catalogueHost()
    host.serve('/market.json', { plugins: catalog })
    host.serve(
      '/pad/README.md',
      [
        '# Pad',
        '',
        'Plays <b onclick="fake.emit(1)">sounds</b>.<script>window.ran = true</script>',
        '',
        '[site](https://example.com/pad) and [bad](javascript:window.ran=true)',
        '',
        '```',
        '<img src=x onerror="window.ran = true">',
        '```',
      ].join('\n'),
      200,
      'text/markdown',
    )
    const { context, page } = await openPlugins(host)
    const seen = await inPage(
      page,
      `${market}
       await openMarket()
       await until(() => card('pad'))
       card('pad').querySelector('.market-readme').click()
       await until(() => $('.market-readme-body h1'))
       const body = $('.market-readme-body')
       const links = [...body.querySelectorAll('a')].map((a) => a.getAttribute('href'))
       body.querySelector('a').click()
       const opened = await fake.waitFor('opener_open_url')
       body.querySelectorAll('a')[1].click()
       const view = { title: text('.market-readme-title'), links, opened: opened.args.url,
                      code: body.querySelector('pre code').textContent, scripts: body.querySelectorAll('script, [onclick]').length }
       document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
       await until(() => !$('.market-readme-view'))
       return { ...view, ran: window.ran === true, opens: calls('opener_open_url').length, marketStays: $('.plugin-market') !== null }`,
    )
    assert.deepEqual(seen, {
      title: 'Pad README',
      links: ['https://example.com/pad', '#'],
      opened: 'https://example.com/pad',
      code: '<img src=x onerror="window.ran = true">',
      scripts: 0,
      ran: false,
      opens: 1,
      marketStays: true,
    })
    await context.close()
  })

  it('a README that cannot be fetched shows its status and Retry', async () => {
    const host = catalogueHost()
    host.serve('/market.json', { plugins: catalog })
    const { context, page } = await openPlugins(host)
    const failure = await inPage(
      page,
      `${market}
       await openMarket()
       await until(() => card('pad'))
       card('pad').querySelector('.market-readme').click()
       return (await until(() => text('.market-readme-error .market-error-text')))`,
    )
    assert.equal(failure, 'HTTP 404')
    host.serve('/pad/README.md', 'Now *here*', 200, 'text/markdown')
    const shown = await inPage(page, `$('.market-retry').click(); return (await until(() => $('.market-readme-body em')?.textContent))`)
    assert.equal(shown, 'here')
    await context.close()
  })
})
