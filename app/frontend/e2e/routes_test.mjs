import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { concurrency, launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

let browser
let server
before(async () => {
  server = await serveDist()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.close()
})

describe('routes', { concurrency }, () => {
  // The text each view shows first: the main window's status, the settings title, a panel's header.
  const cases = [
    ['', 'app', 'main', 'Ready'],
    ['#/settings', 'settings', 'settings', 'General'],
    ['#/settings/', 'app', 'main', 'Ready'],
    ['#/unknown', 'app', 'main', 'Ready'],
    ['#/plugin/x', 'panel', 'plugin-window-x', 'x ·'],
    ['#/plugin/com.example.pad/sounds', 'panel', 'plugin-window-com-example-pad', 'com.example.pad · sounds'],
    ['#/plugin/my%2Eplugin/a%2Fb%20c', 'panel', 'plugin-window-my-plugin', 'my.plugin · a/b c'],
    ['#/plugin/bad%zz/%E4%BD%A0', 'panel', 'plugin-window-bad%zz', 'bad%zz · 你'],
  ]
  for (const [hash, view, label, text] of cases) {
    it(`${hash || '(no hash)'} mounts ${view}`, async () => {
      const context = await newContext(browser)
      const page = await openView(context, server.url, hash)
      const seen = await run(
        page,
        `const ready = await fake.waitFor('page_ready')
         return { view: document.documentElement.dataset.view, ready: ready.args.view, label: fake.label,
                  text: document.querySelector('.window-status, .settings-section-title, .panel-title').textContent.trim() }`,
      )
      assert.deepEqual(seen, { view, ready: view, label, text })
      assert.deepEqual(page.errors, [])
      await context.close()
    })
  }

  it('without the bridge shows one line of text', async () => {
    const context = await browser.newContext()
    const page = await context.newPage()
    await page.goto(`${server.url}/index.html`)
    await page.waitForFunction(() => document.getElementById('app')?.textContent !== '')
    const text = await page.evaluate(() => document.getElementById('app').textContent)
    assert.match(text, /^Sonvex cannot reach its program/)
    assert.equal(await page.evaluate(() => document.documentElement.dataset.view), undefined)
    await context.close()
  })
})
