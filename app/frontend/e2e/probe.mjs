#!/usr/bin/env node
// probe.mjs [--ua linux|windows|macos] [--storage K=V]… [--answer NAME=JSON]… [--reject NAME=TEXT]… HASH 'JS'
// Opens the built pages with the fake bridge, runs JS (an async function body with
// `fake` in scope) once the view has painted and prints its result as JSON.
import { launchBrowser, newContext, openView, run, serveDist } from './harness.mjs'

function parse(argv) {
  const options = { ua: 'linux', storage: {}, answers: {}, rejects: {} }
  const rest = []
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`)
      return argv[++i]
    }
    const pair = (text) => {
      const at = text.indexOf('=')
      if (at <= 0) throw new Error(`${arg} expects NAME=VALUE, got ${text}`)
      return [text.slice(0, at), text.slice(at + 1)]
    }
    if (arg === '--ua') options.ua = value()
    else if (arg === '--storage') {
      const [k, v] = pair(value())
      options.storage[k] = v
    } else if (arg === '--answer') {
      const [k, v] = pair(value())
      try {
        options.answers[k] = JSON.parse(v)
      } catch {
        throw new Error(`--answer ${k}: not JSON: ${v}`)
      }
    } else if (arg === '--reject') {
      const [k, v] = pair(value())
      options.rejects[k] = v
    } else rest.push(arg)
  }
  if (rest.length !== 2) throw new Error("usage: probe.mjs [--ua linux|windows|macos] [--storage K=V]… [--answer NAME=JSON]… [--reject NAME=TEXT]… HASH 'JS'")
  return { ...options, hash: rest[0], js: rest[1] }
}

let browser
let server
let status = 0
try {
  const options = parse(process.argv.slice(2))
  server = await serveDist()
  browser = await launchBrowser()
  const context = await newContext(browser, options)
  const page = await openView(context, server.url, options.hash, { storage: options.storage })
  const result = await run(page, options.js)
  console.log(JSON.stringify(result === undefined ? null : result))
} catch (error) {
  const text = String(error?.message ?? error)
    .split('\n')[0]
    .replace(/^page\.evaluate: /, '')
    .replace(/^Error: /, '')
  console.log(`error: ${text}`)
  status = 1
} finally {
  await browser?.close()
  await server?.close()
}
process.exit(status)
