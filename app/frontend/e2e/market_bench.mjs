#!/usr/bin/env node
// market_bench.mjs [ENTRIES] [README_KB] [RUNS]: in headless Chromium at 1000 × 680,
// the time from opening the market to its laid-out list of ENTRIES catalogue
// entries, and from a kind chip's click to the new list; and renderReadme of a
// README of README_KB kilobytes, in total and by its two passes. Prints median
// best and worst milliseconds.
import { createServer } from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

const entries = Number(process.argv[2] ?? 200)
const readmeKb = Number(process.argv[3] ?? 200)
const runs = Number(process.argv[4] ?? 15)
const here = path.dirname(fileURLToPath(import.meta.url))

const kinds = ['dsp', 'utility', 'ui']
const catalog = {
  plugins: Array.from({ length: entries }, (_, i) => ({
    id: `plugin-${i}`,
    name: `Plugin ${i}`,
    nameI18n: { 'zh-CN': `插件 ${i}` },
    description: `Does thing number ${i} to the sound, with a longer sentence to wrap.`,
    descriptionI18n: i % 3 === 0 ? { en: `Thing ${i}` } : {},
    version: '1.2.3',
    runtime: i % 2 ? 'wasm' : 'native',
    kind: kinds[i % 3],
    capabilities: ['audio', 'network', 'storage'].slice(0, 1 + (i % 3)),
    platforms: ['windows', 'linux'],
    arches: ['x86_64'],
    author: 'Someone',
    license: 'MIT',
    homepage: `https://example.com/p/${i}/`,
    readmeUrl: `p/${i}/README.md`,
    manifestUrl: `https://example.com/p/${i}/plugin.json`,
    downloadUrl: `https://example.com/p/${i}.zip`,
  })),
}

// A README in the dialect authors write: every construct, repeated.
function readme(kilobytes) {
  const section = [
    '## Section',
    '',
    'Some **bold**, *italic* and ***both*** text with `inline <code>` and a [link](https://example.com/a "t").',
    'A second line with <b onclick="x()">markup</b> and <script>x()</script> to strip.',
    '',
    '> A quoted line',
    '',
    '- one',
    '- two',
    '1. first',
    '2. second',
    '',
    '```js',
    'const a = "<b>" && 1 < 2',
    '```',
    '',
    '![shot](img/shot.png)',
    '',
    '---',
    '',
  ].join('\n')
  return section.repeat(Math.ceil((kilobytes * 1000) / section.length)).slice(0, kilobytes * 1000)
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const report = (label, values) =>
  console.log(
    `${label}: median ${median(values).toFixed(1)} ms, best ${Math.min(...values).toFixed(1)} ms, ` +
      `worst ${Math.max(...values).toFixed(1)} ms (${values.length} runs)`,
  )

const files = createServer((request, response) => {
  response.writeHead(200, { 'access-control-allow-origin': '*', 'content-type': 'application/json' }).end(JSON.stringify(catalog))
})
await new Promise((resolve) => files.listen(0, '127.0.0.1', resolve))
const filesUrl = `http://127.0.0.1:${files.address().port}`
const server = await serveDist()
const browser = await launchBrowser()
try {
  const context = await newContext(browser)
  await context.addInitScript((base) => {
    globalThis.__SONVEX_ENDPOINTS__ = { marketCatalog: `${base}/market.json`, marketFiles: `${base}/` }
  }, filesUrl)
  const page = await openView(context, server.url, '#/settings')
  await page.setViewportSize({ width: 1000, height: 680 })
  await run(
    page,
    `document.querySelector('.settings-nav-item[data-id="plugins"]').click()
     while (!document.querySelector('[data-action="open-market"]')) await new Promise((r) => requestAnimationFrame(r))`,
  )
  const openTimes = []
  const chipTimes = []
  const scriptTimes = []
  for (let i = 0; i < runs; i++) {
    const [open, chip, script] = await run(
      page,
      `const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
       // The view updates in a microtask after the click; two more run after it.
       const flushed = async () => { await Promise.resolve(); await Promise.resolve() }
       const count = () => document.querySelectorAll('.market-card').length
       // The catalogue is read when the section shows; wait for it before timing.
       document.querySelector('[data-action="open-market"]').click()
       while (count() !== ${entries}) await frame()
       document.querySelector('.market-close').click()
       while (document.querySelector('.plugin-market')) await frame()
       await frame()
       let start = performance.now()
       document.querySelector('[data-action="open-market"]').click()
       await flushed()
       if (count() !== ${entries}) throw new Error('the list was not rendered in one pass: ' + count())
       const script = performance.now() - start
       document.body.getBoundingClientRect()
       const open = performance.now() - start
       await frame()
       start = performance.now()
       document.querySelector('.market-kind-chip[data-kind="dsp"]').click()
       await flushed()
       document.body.getBoundingClientRect()
       const chip = performance.now() - start
       document.querySelector('.market-kind-chip[data-kind="all"]').click()
       await flushed()
       document.querySelector('.market-close').click()
       await frame()
       return [open, chip, script]`,
    )
    openTimes.push(open)
    scriptTimes.push(script)
    chipTimes.push(chip)
  }
  report(`market open with ${entries} entries, to layout`, openTimes)
  report(`  of which the script, before style and layout`, scriptTimes)
  report(`kind chip, ${entries} entries to ${Math.ceil(entries / 3)}`, chipTimes)

  // renderReadme alone, bundled for the page as the market bundles it.
  const [bundle] = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      target: 'safari16',
      lib: { entry: path.resolve(here, '../src/views/settings/plugins/market/renderReadme.ts'), formats: ['iife'], name: 'readme' },
    },
  })
  await page.addScriptTag({ content: bundle.output[0].code })
  const text = readme(readmeKb)
  const times = await page.evaluate(
    ({ text, runs }) => {
      const base = 'https://example.com/p/README.md'
      const markup = []
      const purify = []
      const engine = []
      for (let i = 0; i < runs; i++) {
        const start = performance.now()
        const html = window.readme.readmeMarkup(text)
        const middle = performance.now()
        window.readme.purifyReadme(html, base)
        markup.push(middle - start)
        purify.push(performance.now() - middle)
        // The engine's own floor: parsing and writing out the same markup.
        const before = performance.now()
        const template = document.createElement('template')
        template.innerHTML = html
        void template.innerHTML
        engine.push(performance.now() - before)
      }
      return { markup, purify, engine, total: markup.map((m, i) => m + purify[i]) }
    },
    { text, runs },
  )
  const kb = (text.length / 1000).toFixed(0)
  report(`renderReadme of ${kb} kB`, times.total)
  report(`  the dialect's markup`, times.markup)
  report(`  the DOMPurify pass`, times.purify)
  report(`  for comparison, the engine parsing and writing out that markup`, times.engine)

  // Hostile input: openings never closed, quotes never ended, tags in tags.
  const hostile = ['<script>', '<a title="', '<scr<script>', '<iframe src=x ', '<p onclick=', '[x](', '**'].join('x ')
  const hostileText = hostile.repeat(Math.ceil((readmeKb * 1000) / hostile.length)).slice(0, readmeKb * 1000)
  const hostileTimes = await page.evaluate(
    ({ text, runs }) =>
      Array.from({ length: runs }, () => {
        const start = performance.now()
        window.readme.renderReadme(text)
        return performance.now() - start
      }),
    { text: hostileText, runs },
  )
  report(`renderReadme of ${kb} kB of unclosed tags and quotes`, hostileTimes)
} finally {
  await browser.close()
  await server.close()
  await new Promise((resolve) => files.close(resolve))
}
