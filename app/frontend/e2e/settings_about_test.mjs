import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { answerBoxes, concurrency } from './harness.mjs'
import { inPage, useBrowser } from './settings_support.mjs'

const browser = useBrowser()

// The contributor list on loopback, as the code-hosting service would answer it.
const fixture = { accepts: [] }
before(async () => {
  fixture.server = createServer((request, response) => {
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'accept' }
    if (request.method === 'OPTIONS') return response.writeHead(204, cors).end()
    fixture.accepts.push(request.headers.accept)
    if (request.url === '/contributors') {
      const list = [
        { login: 'ada', avatar_url: `${fixture.url}/ada.png`, html_url: 'https://example.org/ada' },
        { login: 'zed', avatar_url: '', html_url: 'https://example.org/zed' },
      ]
      return response.writeHead(200, { ...cors, 'content-type': 'application/json' }).end(JSON.stringify(list))
    }
    if (request.url === '/ada.png') return response.writeHead(404, cors).end()
    response.writeHead(500, cors).end('down')
  })
  await new Promise((resolve) => fixture.server.listen(0, '127.0.0.1', resolve))
  fixture.url = `http://127.0.0.1:${fixture.server.address().port}`
})
after(() => new Promise((resolve) => fixture.server.close(resolve)))

// Answers every one of the page's boxes with `confirmWith`.
const boxes = (page, confirmWith = true) => answerBoxes(page, new Array(8).fill(confirmWith))
const boxesShown = (count) => `await until(() => window.__boxesSeen.length === ${count})`

const checkOnce = `
  const before = calls('check_app_update').length
  $('.about-update').click()
  await until(() => calls('check_app_update').length === before + 1)
  await until(() => !$('.about-update').disabled)
  return calls('check_app_update').at(-1).args.cdk`

describe('about section', { concurrency }, () => {
  it('sends the access code only with the mirror on and a code that is not blank, keeping it in the credential store', async () => {
    const { context, page } = await browser.open('#/settings', { credentials: { 'mirror-cdk': 'SAVED' } })
    await boxes(page)
    const off = await inPage(page, `await show('about')\n${checkOnce}`)
    await inPage(page, `$('.about-mirror-switch').click(); await until(() => $('.about-code-input')?.value === 'SAVED')`)
    const field = page.locator('.about-code-input')
    const sent = []
    for (const code of ['   ', ' A&B# ']) {
      await field.fill(code)
      sent.push(await inPage(page, `await until(() => fake.credentials.get('mirror-cdk') === ${JSON.stringify(code)})\n${checkOnce}`))
    }
    const stored = await inPage(
      page,
      `return { type: $('.about-code-input').type, local: Object.keys(localStorage).filter((k) => localStorage.getItem(k).includes('A&B')),
                mirror: localStorage.getItem('sonvex_use_mirror_download') }`,
    )
    assert.equal(off, null)
    assert.deepEqual(sent, [null, 'A&B#'])
    assert.deepEqual(stored, { type: 'password', local: [], mirror: 'true' })
    await context.close()
  })

  it('asks the mirror question or the plain one; declining opens nothing, agreeing opens the release', async () => {
    const update = { hasUpdate: true, currentVersion: '2.2.3', latestVersion: '2.4.0', releaseNotes: null, cdkExpiredTime: null }
    const cases = [
      [{ ...update, isMirror: true, releaseUrl: 'https://mirror.example/sonvex.zip' }, false],
      [{ ...update, isMirror: false, releaseUrl: 'https://example.org/releases/tag/v2.4.0' }, true],
    ]
    const seen = []
    for (const [answer, agree] of cases) {
      const { context, page } = await browser.open('#/settings', { answers: { check_app_update: answer } })
      const shown = await boxes(page, agree)
      const opened = await inPage(page, `await show('about')\n${checkOnce.replace(/return .*$/, '')}\n${boxesShown(1)}\nawait settled()\nreturn calls('opener_open_url').map((c) => c.args.url)`)
      seen.push([await shown.seen(), opened])
      await context.close()
    }
    assert.deepEqual(seen, [
      [[['confirm', 'New version available: v2.4.0 (MirrorChyan Mirror)', 'Do you want to download now via high-speed mirror?']], []],
      [[['confirm', 'New version available: v2.4.0', 'Do you want to open the release page?']], ['https://example.org/releases/tag/v2.4.0']],
    ])
  })

  it('tells of the latest version and of failures in the interface language, with "Unknown error" for an empty one', async () => {
    const cases = [
      [{}, 'notice', 'You are using the latest version.'],
      [{ rejects: { check_app_update: '网络请求失败: timed out' } }, 'notice', 'Failed to check for updates: the network request failed (timed out)'],
      [{ rejects: { check_app_update: '无法获取最新版本信息' } }, 'notice', 'Failed to check for updates: the latest version could not be found.'],
      [{ rejects: { check_app_update: '' } }, 'notice', 'Failed to check for updates: Unknown error'],
    ]
    for (const [options, kind, message] of cases) {
      const { context, page } = await browser.open('#/settings', options)
      const shown = await boxes(page)
      await inPage(page, `await show('about')\n${checkOnce}\n${boxesShown(1)}`)
      assert.deepEqual(await shown.seen(), [[kind, 'Check for updates', message]])
      await context.close()
    }
  })

  it('a sponsors request opens the dialog; "API Error: 400" and, on the next opening, the sorted list', async () => {
    const list = [
      { user: { name: 'old', avatar: '' }, first_pay_time: 0, create_time: 100, all_sum_amount: '5.00' },
      { user: { name: '', avatar: '' }, first_pay_time: 200, create_time: 50, all_sum_amount: '30.00' },
    ]
    const { context, page } = await browser.open('#/settings', {
      storage: { sonvex_settings_request: 'sponsors' },
      answers: { get_sponsors: '{"ec":400,"em":""}' },
    })
    const failed = await inPage(
      page,
      `await until(() => $('.sponsors-error'))
       return { error: text('.sponsors-error'), flag: $('.about-section').dataset.openSponsors, disclaimer: text('.sponsors-disclaimer') }`,
    )
    const rows = await inPage(
      page,
      `fake.answer('get_sponsors', ${JSON.stringify(JSON.stringify({ ec: 200, em: '', data: { list } }))})
       $('.sponsors-dialog .about-dialog-close').click()
       await until(() => !$('.sponsors-dialog'))
       $('.about-sponsors').click()
       await until(() => $$('.sponsor-row').length === 2)
       return { count: text('.sponsors-count'), rows: $$('.sponsor-row').map((row) => [...row.children].map((cell) => cell.textContent)) }`,
    )
    const date = (seconds) => {
      const d = new Date(seconds * 1000)
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
    }
    assert.deepEqual(failed, {
      error: '⚠API Error: 400',
      flag: 'false',
      disclaimer: 'Only showing personal sponsorships to the project creator Quillmar on Aifadian.',
    })
    assert.deepEqual(rows, {
      count: '2 sponsors',
      rows: [
        ['?', 'Anonymous', date(200), ' ¥30.00'],
        ['O', 'old', date(100), ' ¥5.00'],
      ],
    })
    await context.close()
  })

  it('shows the contributors grid, opens a cell outside, and the failure text', async () => {
    const { context, page } = await browser.open('#/settings', { endpoints: { contributors: `${fixture.url}/contributors` } })
    const grid = await inPage(
      page,
      `await show('about')
       $('.about-contributors').click()
       await until(() => $$('.contributor-cell').length === 2)
       const cells = $$('.contributor-cell').map((cell) => [
         cell.querySelector('img') ? 'img' : cell.querySelector('.about-avatar-letter').textContent,
         cell.querySelector('.contributor-login').textContent,
       ])
       $$('.contributor-cell')[1].click()
       await until(() => calls('opener_open_url').length === 1)
       return { count: text('.contributors-count'), cells, opened: calls('opener_open_url')[0].args.url,
                columns: getComputedStyle($('.contributors-grid')).gridTemplateColumns.split(' ').length }`,
    )
    await context.close()
    const broken = await browser.open('#/settings', { endpoints: { contributors: `${fixture.url}/broken` } })
    const failure = await inPage(
      broken.page,
      `await show('about')
       $('.about-contributors').click()
       return (await until(() => $('.contributors-error .load-failure-text'))).textContent`,
    )
    assert.deepEqual(grid, { count: '2 contributors', cells: [['img', 'ada'], ['Z', 'zed']], opened: 'https://example.org/zed', columns: 3 })
    assert.equal(failure, 'Loading failed: HTTP 500')
    assert.ok(fixture.accepts.includes('application/vnd.github.v3+json'))
    await broken.context.close()
  })

  it('log actions: copy path before the path has come, copy log, export, and the failure alert', async () => {
    const { context, page } = await browser.open('#/settings', {
      answers: {
        // The section's own first request never answers; the button's own one does.
        get_log_path: () => (globalThis.pathAsked = (globalThis.pathAsked ?? 0) + 1) === 1 ? new Promise(() => {}) : '/var/log/sonvex/sonvex.log',
        get_log_content: 'first line\n',
        get_app_version: '2.4.0',
      },
    })
    const shown = await boxes(page)
    const seen = await inPage(
      page,
      `await show('about')
       await until(() => calls('get_log_path').length === 1)
       const placeholder = text('.about-log-path')
       $('.about-copy-path').click()
       await until(() => calls('clipboard_write_text').length === 1 && text('.about-copy-path') === '✓ Copied')
       $('.about-copy-log').click()
       await until(() => calls('clipboard_write_text').length === 2 && text('.about-copy-log') === '✓ Copied')
       $('.about-export-log').click()
       await until(() => calls('export_log').length === 1)
       ${boxesShown(1)}
       await settled()
       fake.reject('open_log_dir', 'open log dir: no file manager')
       $('.about-open-log-dir').click()
       await until(() => calls('open_log_dir').length === 1)
       ${boxesShown(2)}
       await settled()
       return { placeholder, path: text('.about-log-path'), version: text('.about-version-text'),
                copied: calls('clipboard_write_text').map((c) => c.args.text) }`,
    )
    assert.deepEqual(seen, {
      placeholder: 'Export debug log file',
      path: '/var/log/sonvex/sonvex.log',
      version: '2.4.0',
      copied: ['/var/log/sonvex/sonvex.log', 'first line\n'],
    })
    assert.deepEqual(await shown.seen(), [
      ['notice', 'Runtime Logs', 'Logs exported successfully.'],
      ['notice', 'Runtime Logs', 'Failed to export logs: open log dir: no file manager'],
    ])
    await context.close()
  })

  it('loads the licence report only when its dialog opens; its links leave through the shell', async () => {
    const { context, page } = await browser.open('#/settings')
    const requested = []
    page.on('request', (request) => requested.push(new URL(request.url()).pathname))
    await inPage(page, `await show('about')`)
    const before = requested.filter((file) => file.includes('LicensesDialog'))
    const report = await inPage(
      page,
      `$('.about-licenses').click()
       const body = await until(() => $('.license-report'))
       const first = body.querySelector('[data-section="npm"] .license-table a')
       first.click()
       await until(() => calls('opener_open_url').length === 1)
       return { comment: body.firstChild.nodeType === Node.COMMENT_NODE ? body.firstChild.data : null,
                sections: $$('.license-report .license-summary').length, texts: $$('.license-report .license-texts').length,
                title: text('.licenses-dialog h2'), opened: calls('opener_open_url')[0].args.url, link: first.textContent }`,
    )
    assert.deepEqual(before, [])
    assert.ok(requested.some((file) => /LicensesDialog-.*\.js$/.test(file)))
    assert.match(report.comment, /^ licenses-inputs: [0-9a-f]{64} $/)
    assert.equal(report.sections, 3)
    assert.equal(report.texts, 3)
    assert.equal(report.title, 'Open Source Licenses')
    assert.equal(report.opened.startsWith(`https://www.npmjs.com/package/${report.link}/`), true)
    await context.close()
  })
})
