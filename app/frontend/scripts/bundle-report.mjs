#!/usr/bin/env node
// bundle-report.mjs DIST: the JavaScript each view loads before its first paint
// (the entry, the view's chunk, their static imports and the English texts),
// minified and uncompressed, against its budget.
import { readFile } from 'node:fs/promises'
import { statSync } from 'node:fs'
import path from 'node:path'

const budgets = { app: 400_000, settings: 600_000, panel: 200_000 }
const viewSources = { app: 'src/views/App.vue', settings: 'src/views/SettingsWindow.vue', panel: 'src/views/PluginPanelWindow.vue' }

const dist = process.argv[2]
if (!dist) {
  console.log('usage: bundle-report.mjs DIST')
  process.exit(2)
}

async function manifest() {
  try {
    return JSON.parse(await readFile(path.join(dist, '.vite/manifest.json'), 'utf8'))
  } catch (error) {
    console.log(`${dist}: no build manifest (${error.message})`)
    process.exit(2)
  }
}

const chunks = await manifest()
const entryKey = Object.keys(chunks).find((key) => chunks[key].isEntry)
const enKey = Object.keys(chunks).find((key) => key.endsWith('i18n/messages/en.json'))

function closure(keys, into = new Set()) {
  for (const key of keys) {
    if (!key || into.has(key) || !chunks[key]) continue
    into.add(key)
    closure(chunks[key].imports ?? [], into)
  }
  return into
}

let over = false
for (const [view, source] of Object.entries(viewSources)) {
  const files = closure([entryKey, source, enKey])
  let bytes = 0
  for (const key of files) bytes += statSync(path.join(dist, chunks[key].file)).size
  const ok = bytes <= budgets[view]
  over ||= !ok
  console.log(`${view} ${(bytes / 1000).toFixed(1)} kB of ${budgets[view] / 1000} kB${ok ? '' : ' OVER BUDGET'} (${files.size} files)`)
}
process.exit(over ? 1 : 0)
