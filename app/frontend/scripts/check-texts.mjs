#!/usr/bin/env node
// Checks the message tables against English: per language the keys it holds, the
// ones it lacks beyond those it is meant to lack, the ones English does not know,
// and texts whose slots differ from English. Also every t('…') literal in src/.
import { readFile, readdir } from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const messages = path.join(root, 'src/i18n/messages')
const languages = ['en', 'zh', 'cat', 'zh-hk', 'zh-tw', 'zh-ss', 'lzh']
const earback = ['app.status.enableEarback', 'app.status.disableEarback']
// Keys a language is meant to lack.
const absent = {
  'zh-hk': earback,
  'zh-tw': earback,
  'zh-ss': [...earback, 'plugins.marketHomepage'],
  cat: [...earback, 'plugins.marketHomepage'],
  lzh: [...earback, 'plugins.marketHomepage'],
}

export function flatten(tree, prefix = '', into = new Map()) {
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') into.set(key, value)
    else if (value && typeof value === 'object') flatten(value, key, into)
    else into.set(key, value)
  }
  return into
}

// Slot names in order of appearance; quoted literals such as {'{'} are no slots.
export function slots(text) {
  return [...String(text).matchAll(/\{\s*(?:'[^']*'|([A-Za-z_]\w*))\s*\}/g)]
    .map((m) => m[1])
    .filter(Boolean)
    .sort()
}

async function sourceFiles(dir) {
  const out = []
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) out.push(...(await sourceFiles(full)))
    else if (/\.(ts|vue)$/.test(entry.name) && !/_test\.ts$/.test(entry.name)) out.push(full)
  }
  return out
}

async function main() {
  const tables = {}
  let problems = 0
  for (const code of languages) {
    try {
      tables[code] = flatten(JSON.parse(await readFile(path.join(messages, `${code}.json`), 'utf8')))
    } catch (error) {
      console.log(`${code}: ${error.message}`)
      problems++
      tables[code] = new Map()
    }
  }
  const en = tables.en
  for (const code of languages) {
    const table = tables[code]
    const allowed = new Set(absent[code] ?? [])
    const missing = [...en.keys()].filter((key) => !table.has(key) && !allowed.has(key))
    const extra = [...table.keys()].filter((key) => !en.has(key) || allowed.has(key))
    const notText = [...table.entries()].filter(([, text]) => typeof text !== 'string').map(([key]) => key)
    const mismatched = [...table.entries()]
      .filter(([key, text]) => en.has(key) && slots(text).join() !== slots(en.get(key)).join())
      .map(([key]) => key)
    console.log(
      `${code} ${table.size} keys, ${missing.length} missing, ${extra.length} extra, ${mismatched.length} placeholder mismatches`,
    )
    for (const key of missing) console.log(`  missing: ${key}`)
    for (const key of extra) console.log(`  extra: ${key}`)
    for (const key of mismatched) console.log(`  placeholders differ: ${key}`)
    for (const key of notText) console.log(`  not a text: ${key}`)
    problems += missing.length + extra.length + mismatched.length + notText.length
  }
  for (const file of await sourceFiles(path.join(root, 'src'))) {
    const source = await readFile(file, 'utf8')
    for (const match of source.matchAll(/(?<![\w$.])\$?t\(\s*(['"])([^'"]+)\1/g)) {
      if (en.has(match[2])) continue
      console.log(`${path.relative(root, file)}: t('${match[2]}') names no English text`)
      problems++
    }
  }
  if (problems > 0) {
    console.log(`${problems} problems`)
    process.exit(1)
  }
  console.log('ok')
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main()
