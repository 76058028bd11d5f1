// The order of the processing stages as the page edits it. Entries are the
// built-in stage names, the placeholder "Plugins" (every plugin node at that
// place) and "Plugin:" + id (one node of that plugin).

import { builtinStages } from './dspFields'

export { builtinStages }
export const defaultChain: readonly string[] = builtinStages
export const pluginsPlaceholder = 'Plugins'
export const pluginEntryPrefix = 'Plugin:'

export interface DspPlugin {
  id: string
  allowMultipleNodes: boolean
}

export function pluginIdOf(entry: string): string | null {
  return entry.startsWith(pluginEntryPrefix) ? entry.slice(pluginEntryPrefix.length) : null
}

function isBuiltin(entry: string): boolean {
  return (builtinStages as readonly string[]).includes(entry) || entry === pluginsPlaceholder
}

// Built-ins and "Plugins" stay; a plugin entry stays only for a DSP plugin, once
// unless it allows several nodes; DSP plugins without an entry are put at the
// placeholder, else after the last plugin entry, else after "AEC", else at the end.
export function placeChainPlugins(chain: readonly string[], plugins: readonly DspPlugin[]): string[] {
  const byId = new Map(plugins.map((plugin) => [plugin.id, plugin]))
  const placed = new Set<string>()
  const kept: string[] = []
  for (const entry of chain) {
    if (isBuiltin(entry)) {
      kept.push(entry)
      continue
    }
    const id = pluginIdOf(entry)
    const plugin = id === null ? undefined : byId.get(id)
    if (!plugin || (placed.has(plugin.id) && !plugin.allowMultipleNodes)) continue
    placed.add(plugin.id)
    kept.push(entry)
  }
  const unplaced = () => plugins.filter((plugin) => !placed.has(plugin.id))
  const at = kept.indexOf(pluginsPlaceholder)
  if (at >= 0) {
    const entries = unplaced().map((plugin) => pluginEntryPrefix + plugin.id)
    for (const plugin of unplaced()) placed.add(plugin.id)
    const rest = kept.slice(at + 1).filter((entry) => entry !== pluginsPlaceholder)
    kept.splice(at, kept.length - at, ...entries, ...rest)
  }
  const missing = unplaced().map((plugin) => pluginEntryPrefix + plugin.id)
  if (missing.length > 0) {
    let last = -1
    kept.forEach((entry, index) => {
      if (pluginIdOf(entry) !== null) last = index
    })
    if (last < 0) last = kept.indexOf('AEC')
    kept.splice(last < 0 ? kept.length : last + 1, 0, ...missing)
  }
  return kept
}

export function normalizeChain(chain: readonly string[], plugins: readonly DspPlugin[], aecSupported: boolean): string[] {
  const multiple = new Set(plugins.filter((plugin) => plugin.allowMultipleNodes).map((plugin) => plugin.id))
  const seen = new Set<string>()
  let unique: string[] = []
  for (const entry of chain) {
    const id = pluginIdOf(entry)
    if (id !== null && multiple.has(id)) {
      unique.push(entry)
      continue
    }
    if (seen.has(entry)) continue
    seen.add(entry)
    unique.push(entry)
  }
  if (aecSupported) {
    if (!unique.includes('AEC')) unique.push('AEC')
  } else unique = unique.filter((entry) => entry !== 'AEC')
  return placeChainPlugins(unique, plugins)
}

// For each entry, its occurrence number when the same plugin entry came before
// (2 for the second one), else null.
export function occurrenceNumbers(chain: readonly string[]): Array<number | null> {
  const counts = new Map<string, number>()
  return chain.map((entry) => {
    if (pluginIdOf(entry) === null) return null
    const count = (counts.get(entry) ?? 0) + 1
    counts.set(entry, count)
    return count > 1 ? count : null
  })
}

// The label of an entry: a plugin's localised name, else its id; a built-in's text.
export function chainEntryLabel(
  entry: string,
  pluginName: (id: string) => string | undefined,
  t: (key: string) => string,
): string {
  const id = pluginIdOf(entry)
  if (id !== null) return pluginName(id) ?? id
  return t(`settings.audioChain.${entry}`)
}

// The echo canceller is at the end of the chain when it can run, and nowhere when it cannot.
export function adjustChainForAec(chain: readonly string[], aecSupported: boolean): string[] {
  if (aecSupported) return chain.includes('AEC') ? [...chain] : [...chain, 'AEC']
  return chain.filter((entry) => entry !== 'AEC')
}
