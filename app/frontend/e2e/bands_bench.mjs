#!/usr/bin/env node
// bands_bench.mjs [FRAMES]: the main thread's time per display frame while the
// Audio section draws the spectrum at 1000 × 680, a new event every frame, against
// the same loop on the General section, and the drawing calls alone. Prints
// milliseconds per frame.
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
  // The drawing alone, as the canvas does it: two style reads and 128 rounded bars.
  const drawMs = await page.evaluate((count) => {
    const canvas = document.querySelector('.spectrum-canvas')
    const ctx = canvas.getContext('2d')
    const w = canvas.clientWidth
    const h = canvas.clientHeight
    const slot = w / 64
    const start = performance.now()
    for (let n = 0; n < count; n++) {
      const style = getComputedStyle(document.documentElement)
      const colors = [style.getPropertyValue('--surface-variant'), style.getPropertyValue('--primary')]
      ctx.clearRect(0, 0, w, h)
      for (const color of colors) {
        ctx.fillStyle = `hsl(${color.trim()})`
        ctx.beginPath()
        for (let i = 0; i < 64; i++) {
          const bar = Math.random() * h
          ctx.roundRect(i * slot + 1, h - bar, slot - 2, bar, 2)
        }
        ctx.fill()
      }
    }
    ctx.getImageData(0, 0, 1, 1)
    return (performance.now() - start) / count
  }, frames)
  const f = (v) => v.toFixed(3)
  console.log(`frames ${frames}, canvas ${canvas}`)
  console.log(`general section: ${f(idle.task)} ms task, ${f(idle.script)} ms script per frame`)
  console.log(`audio section:   ${f(drawing.task)} ms task, ${f(drawing.script)} ms script per frame`)
  console.log(`style ${f(idle.style)} → ${f(drawing.style)}, layout ${f(idle.layout)} → ${f(drawing.layout)}`)
  console.log(`spectrum frame:  ${f(drawing.task - idle.task)} ms of the main thread`)
  console.log(`drawing alone:   ${f(drawMs)} ms per frame`)
} finally {
  await browser.close()
  await server.close()
}
