#!/usr/bin/env node
// licenses.mjs OUT_FILE: writes the licence report the licences dialog shows. Its
// inputs are the project's own model blobs, the production packages of the
// lockfile with the licence files they ship in node_modules, and the Debian
// packages of app/licenses/native-components.txt with their copyright files.
// The first line names the SHA-256 of those inputs, so a changed input shows.
import { createHash } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const frontendRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const repoRoot = path.resolve(frontendRoot, '../..')

export const defaultSources = {
  lockfile: path.join(frontendRoot, 'package-lock.json'),
  nodeModules: path.join(frontendRoot, 'node_modules'),
  nativeList: path.join(repoRoot, 'app/licenses/native-components.txt'),
  docRoot: '/usr/share/doc',
  blobDir: path.join(repoRoot, 'sonvex-infer/models/blobs'),
}

const licenceFile = /^(licen[cs]e|copying|notice)([.-].*)?$/i

const modelLicence = 'Sonvex project model'
const modelText = `This model was made by the Sonvex project itself: its training scripts (tools/models)
train it, seeded, on speech and noise they synthesise, and export it to this blob. No
outside weights or data sets are in it. It ships with Sonvex under the project's terms.`

// The packages a production install keeps: neither dev nor only optional for dev.
export function productionPackages(lock) {
  const out = []
  for (const [key, entry] of Object.entries(lock.packages ?? {})) {
    if (key === '' || entry.dev || entry.devOptional || entry.link) continue
    const name = entry.name ?? key.slice(key.lastIndexOf('node_modules/') + 'node_modules/'.length)
    out.push({ key, name, version: entry.version ?? '', license: entry.license ?? 'UNKNOWN' })
  }
  return out.sort((a, b) => (a.name === b.name ? a.key.localeCompare(b.key) : a.name < b.name ? -1 : 1))
}

export function parseNativeList(text) {
  const out = []
  for (const [index, raw] of text.split('\n').entries()) {
    const line = raw.trim()
    if (line === '' || line.startsWith('#')) continue
    const fields = line.split('|').map((field) => field.trim())
    if (fields.length !== 3 || fields.some((field) => field === '')) {
      throw new Error(`native component list, line ${index + 1}: expected "package | licence | source repository"`)
    }
    const [name, license, source] = fields
    if (!/^[a-z0-9][a-z0-9+.-]*$/.test(name)) throw new Error(`native component list, line ${index + 1}: bad package name "${name}"`)
    if (!/^https:\/\//.test(source)) throw new Error(`native component list, line ${index + 1}: the source must be an https address`)
    out.push({ name, license, source })
  }
  return out
}

function installedVersions(names) {
  if (names.length === 0) return new Map()
  let listing
  try {
    listing = execFileSync('dpkg-query', ['-W', '-f', '${Package}\t${Version}\n', ...names], { encoding: 'utf8' })
  } catch (error) {
    throw new Error(`dpkg-query could not list the native components (${error.message.split('\n')[0]})`)
  }
  return new Map(listing.split('\n').filter(Boolean).map((line) => line.split('\t')))
}

function readText(file, what) {
  try {
    return readFileSync(file, 'utf8')
  } catch (error) {
    throw new Error(`${what}: cannot read ${file} (${error.code ?? error.message})`)
  }
}

export function collectInputs(sources = defaultSources) {
  const lock = JSON.parse(readText(sources.lockfile, 'lockfile'))
  const npm = productionPackages(lock).map((pkg) => {
    const dir = path.join(sources.nodeModules, pkg.key.slice('node_modules/'.length))
    const files = readdirSync(dir)
      .filter((file) => licenceFile.test(file))
      .sort()
    if (files.length === 0) throw new Error(`${pkg.name}@${pkg.version}: no licence file in ${dir}`)
    return { ...pkg, texts: files.map((file) => readText(path.join(dir, file), pkg.name)) }
  })
  const listed = parseNativeList(readText(sources.nativeList, 'native component list'))
  const versions = installedVersions(listed.map((component) => component.name))
  const native = listed.map((component) => {
    const version = versions.get(component.name)
    if (!version) throw new Error(`${component.name}: the Debian package is not installed`)
    const text = readText(path.join(sources.docRoot, component.name, 'copyright'), component.name)
    return { ...component, version, text }
  })
  const models = readdirSync(sources.blobDir)
    .filter((file) => file.endsWith('.qov'))
    .sort()
    .map((file) => {
      const bytes = readFileSync(path.join(sources.blobDir, file))
      return { name: file.replace(/\.qov$/, ''), sha256: createHash('sha256').update(bytes).digest('hex') }
    })
  return { lockfile: path.basename(sources.lockfile), npm, native, models }
}

export function inputsDigest(inputs) {
  return createHash('sha256').update(JSON.stringify(inputs)).digest('hex')
}

function escape(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c])
}

function link(href, text) {
  return `<a href="${escape(href)}" target="_blank" rel="noopener noreferrer">${escape(text)}</a>`
}

function entry(summary, text) {
  return `<details class="license-entry"><summary>${escape(summary)}</summary><pre>${escape(text)}</pre></details>`
}

function table(rows) {
  const body = rows.map((row) => `<tr><td>${row.name}</td><td>${escape(row.version)}</td><td>${escape(row.license)}</td></tr>`)
  return `<table class="license-table"><thead><tr><th>Package</th><th>Version</th><th>License</th></tr></thead><tbody>${body.join('')}</tbody></table>`
}

export function renderReport(inputs) {
  const out = [`<!-- licenses-inputs: ${inputsDigest(inputs)} -->`]

  out.push('<section class="license-section" data-section="models">')
  out.push('<div class="license-summary"><h3>Models</h3></div>')
  out.push('<div class="license-texts">')
  for (const model of inputs.models) out.push(entry(`${model.name} — ${modelLicence}`, `${modelText}\n\nSHA-256: ${model.sha256}`))
  out.push('</div></section>')

  out.push('<section class="license-section" data-section="npm">')
  out.push(`<div class="license-summary"><h3>Front-end packages</h3><p>Generated from ${escape(inputs.lockfile)}</p></div>`)
  out.push(
    table(
      inputs.npm.map((pkg) => ({
        name: link(`https://www.npmjs.com/package/${pkg.name}/v/${pkg.version}`, pkg.name),
        version: pkg.version,
        license: pkg.license,
      })),
    ),
  )
  out.push('<div class="license-texts">')
  for (const pkg of inputs.npm) out.push(entry(`${pkg.name} ${pkg.version}`, pkg.texts.join('\n\n')))
  out.push('</div></section>')

  out.push('<section class="license-section" data-section="native">')
  out.push('<div class="license-summary"><h3>Native components</h3><p>Generated from native-components.txt</p></div>')
  out.push(table(inputs.native.map((component) => ({ ...component, name: link(component.source, component.name) }))))
  // Packages built from one source share one copyright file: one entry per text.
  const byText = new Map()
  for (const component of inputs.native) {
    const group = byText.get(component.text) ?? []
    group.push(component)
    byText.set(component.text, group)
  }
  out.push('<div class="license-texts">')
  for (const [text, group] of byText) {
    const licences = [...new Set(group.map((component) => component.license))].join('; ')
    out.push(entry(`${licences} (${group.map((component) => component.name).join(', ')})`, text))
  }
  out.push('</div></section>')
  return out.join('\n') + '\n'
}

export function writeReport(outFile, sources = defaultSources) {
  const html = renderReport(collectInputs(sources))
  mkdirSync(path.dirname(outFile), { recursive: true })
  writeFileSync(outFile, html)
  return html
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2]
  if (!out) {
    console.log('usage: licenses.mjs OUT_FILE')
    process.exit(2)
  }
  try {
    writeReport(path.resolve(out))
  } catch (error) {
    console.error(`licenses.mjs: ${error.message}`)
    process.exit(1)
  }
}
