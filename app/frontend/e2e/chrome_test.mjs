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

async function open(hash, { storage, ...options } = {}) {
  const context = await newContext(browser, options)
  const page = await openView(context, server.url, hash, { storage })
  return { context, page }
}

// Two animation frames: a scheduled blur run has had its turn.
const settle = `await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`
const glass = { sonvex_theme_v2_ui_style: 'style-glass' }

describe('window effects', { concurrency }, () => {
  it('glass off sends the empty list once and nothing on later layout changes', async () => {
    const { context, page } = await open('')
    const blurCalls = await run(
      page,
      `await fake.waitFor('set_window_blur')
       document.body.appendChild(document.createElement('div'))
       window.dispatchEvent(new Event('resize'))
       ${settle}
       return fake.calls.filter((c) => c.name === 'set_window_blur').map((c) => c.args.regions)`,
    )
    assert.deepEqual(blurCalls, [[]])
    await context.close()
  })

  it('blur refused while visible is final; shadow too', async () => {
    const { context, page } = await open('', { storage: glass })
    const seen = await run(
      page,
      `const first = await fake.waitFor('set_window_blur')
       while (fake.calls.filter((c) => c.name === 'window_is_visible').length < 2) await new Promise((r) => requestAnimationFrame(r))
       ${settle}
       document.querySelector('.window-surface').style.width = '50%'
       fake.emit('shell:focus-changed', { focused: true })
       ${settle}
       return { first: first.args.regions, blur: fake.calls.filter((c) => c.name === 'set_window_blur').length,
                shadow: fake.calls.filter((c) => c.name === 'set_window_shadow').map((c) => c.args.radius),
                nativeBlur: document.documentElement.classList.contains('native-blur') }`,
    )
    assert.equal(seen.first.length, 1)
    assert.deepEqual(Object.keys(seen.first[0]), ['x', 'y', 'width', 'height', 'radius'])
    assert.equal(seen.first[0].radius, 16)
    assert.equal(seen.blur, 1)
    assert.deepEqual(seen.shadow, [16])
    assert.equal(seen.nativeBlur, false)
    await context.close()
  })

  it('blur and shadow refused while hidden are tried again when the window is shown', async () => {
    const { context, page } = await open('', { storage: glass, answers: { window_is_visible: false } })
    const seen = await run(
      page,
      `await fake.waitFor('set_window_blur')
       // The reveal first applies the effects, then shows the window.
       await fake.waitFor('show_main_window')
       // Every refusal asks whether the window is visible, and the fake reads its answer
       // only when it replies: turn visible once nothing waits for an answer, so each
       // question so far has been told "hidden" and none is still on its way.
       const named = (name) => fake.calls.filter((c) => c.name === name)
       const refused = () => named('set_window_blur').filter((c) => c.args.regions.length > 0).length +
         named('set_window_shadow').filter((c) => c.args.radius !== null).length
       while (fake.pending > 0 || named('set_window_shadow').length === 0 || named('window_is_visible').length < refused())
         await new Promise((r) => requestAnimationFrame(r))
       fake.answer('window_is_visible', true)
       fake.answer('set_window_blur', true)
       fake.emit('shell:focus-changed', { focused: true })
       while (!document.documentElement.classList.contains('native-blur')) await new Promise((r) => requestAnimationFrame(r))
       while (fake.calls.filter((c) => c.name === 'set_window_shadow').length < 2) await new Promise((r) => requestAnimationFrame(r))
       ${settle}
       return { blur: fake.calls.filter((c) => c.name === 'set_window_blur').map((c) => c.args.regions.length),
                shadow: fake.calls.filter((c) => c.name === 'set_window_shadow').map((c) => c.args.radius) }`,
    )
    // While hidden, every layout change tries the blur again; once shown it holds.
    assert.ok(seen.blur.length >= 2 && seen.blur.every((regions) => regions === 1), JSON.stringify(seen.blur))
    assert.deepEqual(seen.shadow, [16, 16])
    await context.close()
  })

  it('follows the focus with window-inactive', async () => {
    const { context, page } = await open('', { answers: { window_is_focused: false } })
    await page.waitForFunction(() => document.documentElement.classList.contains('window-inactive'))
    await run(page, `fake.emit('shell:focus-changed', { focused: true })`)
    await page.waitForFunction(() => !document.documentElement.classList.contains('window-inactive'))
    await context.close()
  })

  for (const reducedMotion of [false, true]) {
    it(`hiding and showing suspend and apply the effects${reducedMotion ? ' under reduced motion' : ''}`, async () => {
      const { context, page } = await open('', {
        storage: glass,
        reducedMotion,
        answers: { set_window_blur: true, set_window_shadow: true },
      })
      const seen = await run(
        page,
        `await fake.waitFor('set_window_shadow')
         await fake.waitFor('show_main_window')
         while (!document.documentElement.classList.contains('native-blur')) await new Promise((r) => requestAnimationFrame(r))
         const count = (name) => fake.calls.filter((c) => c.name === name).length
         // The blur regions follow the surface, so the entrance may send them once more:
         // start counting when it has ended and no blur was sent for a few frames.
         const entering = document.querySelector('.window-surface')
         while (entering.getAnimations().length > 0) await new Promise((r) => requestAnimationFrame(r))
         for (let still = 0, sent = count('set_window_blur'); still < 3; ) {
           await new Promise((r) => requestAnimationFrame(r))
           const now = count('set_window_blur')
           still = now === sent ? still + 1 : 0
           sent = now
         }
         const mark = fake.calls.length
         fake.emit('tray-action', 'show')
         await fake.waitFor('hide_main_window')
         fake.emit('tray-action', 'show')
         const shown = fake.calls.length
         while (!fake.calls.slice(shown).some((c) => c.name === 'set_window_blur')) await new Promise((r) => requestAnimationFrame(r))
         while (count('show_main_window') < 2) await new Promise((r) => requestAnimationFrame(r))
         const surface = document.querySelector('.window-surface')
         while (surface.getAnimations().length > 0) await new Promise((r) => requestAnimationFrame(r))
         const effectsAndWindow = /^(set_window_blur|set_window_shadow|show_main_window|hide_main_window)$/
         return fake.calls.slice(mark).filter((c) => c.kind === 'invoke' && effectsAndWindow.test(c.name))
           .map((c) => c.name + ' ' + JSON.stringify(c.name === 'set_window_blur' ? c.args.regions.length : c.args.radius ?? null))`,
      )
      assert.deepEqual(seen, [
        'set_window_blur 0',
        'set_window_shadow null',
        'hide_main_window null',
        'set_window_blur 1',
        'set_window_shadow 16',
        'show_main_window null',
      ])
      await context.close()
    })
  }
})

describe('window drag', { concurrency }, () => {
  const press = (selector) =>
    `document.querySelector(${JSON.stringify(selector)}).dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))`

  it('the title text starts the back end drag, a button does not', async () => {
    const { context, page } = await open('')
    const names = await run(
      page,
      `${press('.title-bar-button')}
       ${press('.title-bar-text')}
       await fake.waitFor('start_window_drag')
       ${settle}
       return fake.calls.filter((c) => /drag/.test(c.name)).map((c) => c.name)`,
    )
    assert.deepEqual(names, ['start_window_drag'])
    await context.close()
  })

  it("falls back to the shell's drag, and logs when that fails too", async () => {
    const { context, page } = await open('', {
      rejects: { start_window_drag: 'Main window not found', window_start_dragging: 'no pointer' },
    })
    const logged = new Promise((resolve) =>
      page.on('console', (message) => message.text().startsWith('Drag failed:') && resolve(message.text())),
    )
    await run(page, `${press('.title-bar-text')}; await fake.waitFor('window_start_dragging')`)
    assert.equal(await logged, 'Drag failed: no pointer')
    await context.close()
  })

  it("a panel's header moves the window through the shell", async () => {
    const { context, page } = await open('#/plugin/pad/main')
    const call = await run(page, `${press('.panel-header')}; return (await fake.waitFor('window_start_dragging')).kind`)
    assert.equal(call, 'shell')
    await context.close()
  })
})

describe('platforms', { concurrency }, () => {
  const cases = [
    ['linux', 'platform-linux'],
    ['macos', 'platform-macos'],
    ['windows', null],
  ]
  for (const [ua, expected] of cases) {
    it(`${ua} gets ${expected ?? 'no platform class'}`, async () => {
      const { context, page } = await open('#/plugin/p/q', { ua })
      const classes = await run(page, `return [...document.documentElement.classList].filter((c) => c.startsWith('platform-'))`)
      assert.deepEqual(classes, expected ? [expected] : [])
      await context.close()
    })
  }
})
