#!/usr/bin/env node
// spectrum_bench.mjs [FRAMES]: the main thread's time per display frame while the
// Audio section draws the spectrum at 1000 × 680, a new event every frame, against
// the same loop on the General section. Prints milliseconds per frame.
import { launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

const frames = Number(process.argv[2] ?? 600)
const server = await serveDist()
const browser = await launchBrowser()
try {
  const context = await newContext(browser)
  const page = await openView(context, server.url, '#/settings')
  await page.setViewportSize({ width: 1000, height: 680 })
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const taskSeconds = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics')
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]))
  }
  const loop = `const values = () => Array.from({ length: 64 }, () => Math.random())
    for (let i = 0; i < ${frames}; i++) {
      fake.emit('audio-spectrum', { raw: values(), processed: values() })
      await new Promise((r) => requestAnimationFrame(r))
    }`
  const measure = async () => {
    const before = await taskSeconds()
    await run(page, loop, { timeout: 600000 })
    const after = await taskSeconds()
    const per = (name) => ((after[name] - before[name]) * 1000) / frames
    return { task: per('TaskDuration'), script: per('ScriptDuration'), style: per('RecalcStyleDuration'), layout: per('LayoutDuration') }
  }
  await run(page, `await fake.waitFor('get_audio_settings')`)
  const idle = await measure()
  await run(page, `document.querySelector('[data-id="audio"]').click()
    await fake.waitFor('set_spectrum_streaming')
    while (!document.querySelector('.spectrum-canvas')) await new Promise((r) => requestAnimationFrame(r))`)
  const drawing = await measure()
  const canvas = await page.evaluate(() => {
    const c = document.querySelector('.spectrum-canvas')
    return `${c.clientWidth}×${c.clientHeight}`
  })
  const f = (v) => v.toFixed(3)
  console.log(`frames ${frames}, canvas ${canvas}`)
  console.log(`general section: ${f(idle.task)} ms task, ${f(idle.script)} ms script per frame`)
  console.log(`audio section:   ${f(drawing.task)} ms task, ${f(drawing.script)} ms script per frame`)
  console.log(`style ${f(idle.style)} → ${f(drawing.style)}, layout ${f(idle.layout)} → ${f(drawing.layout)}`)
  console.log(`spectrum frame:  ${f(drawing.task - idle.task)} ms of the main thread`)
} finally {
  await browser.close()
  await server.close()
}
