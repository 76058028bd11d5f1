import { describe, expect, it } from 'vitest'
import { chainEntryLabel, normalizeChain, occurrenceNumbers, placeChainPlugins, type DspPlugin } from './audioChain'

const a: DspPlugin = { id: 'a', allowMultipleNodes: false }
const b: DspPlugin = { id: 'b', allowMultipleNodes: false }
const m: DspPlugin = { id: 'm', allowMultipleNodes: true }

describe('normalizeChain', () => {
  const cases: Array<[string, string[], DspPlugin[], boolean, string[]]> = [
    [
      'a repeated single-node plugin keeps its first place and the new plugin follows it',
      ['AEC', 'Plugin:a', 'NoiseReduction', 'Plugin:a'],
      [a, b],
      true,
      ['AEC', 'Plugin:a', 'Plugin:b', 'NoiseReduction'],
    ],
    [
      '"Plugins" takes the DSP plugins in list order; a disabled plugin\'s node goes',
      ['NoiseReduction', 'Dereverb', 'Plugins', 'Equalizer', 'Plugin:gone', 'VAD'],
      [a, b],
      true,
      ['NoiseReduction', 'Dereverb', 'Plugin:a', 'Plugin:b', 'Equalizer', 'VAD', 'AEC'],
    ],
    [
      'a plugin that allows several nodes keeps them all',
      ['AEC', 'Plugin:m', 'Dereverb', 'Plugin:m', 'Dereverb'],
      [m],
      true,
      ['AEC', 'Plugin:m', 'Dereverb', 'Plugin:m'],
    ],
    [
      'without echo cancellation every "AEC" goes and new plugins go to the end',
      ['AEC', 'NoiseReduction', 'AEC', 'VAD'],
      [a],
      false,
      ['NoiseReduction', 'VAD', 'Plugin:a'],
    ],
    [
      'a missing "AEC" is appended and new plugins follow it',
      ['NoiseReduction', 'VAD'],
      [a, b],
      true,
      ['NoiseReduction', 'VAD', 'AEC', 'Plugin:a', 'Plugin:b'],
    ],
    ['unknown entries are dropped', ['Reverb', 'AEC', 'plugin:a', 'Plugin:'], [], true, ['AEC']],
  ]
  it.each(cases)('%s', (_name, chain, plugins, aec, expected) => {
    expect(normalizeChain(chain, plugins, aec)).toEqual(expected)
  })
})

describe('placeChainPlugins', () => {
  const cases: Array<[string, string[], DspPlugin[], string[]]> = [
    ['after the last plugin entry', ['AEC', 'Plugin:b', 'VAD'], [a, b], ['AEC', 'Plugin:b', 'Plugin:a', 'VAD']],
    ['after "AEC" without plugin entries', ['NoiseReduction', 'AEC', 'VAD'], [a], ['NoiseReduction', 'AEC', 'Plugin:a', 'VAD']],
    ['at the end without "AEC"', ['NoiseReduction', 'VAD'], [a], ['NoiseReduction', 'VAD', 'Plugin:a']],
    ['"Plugins" without DSP plugins disappears', ['AEC', 'Plugins', 'VAD'], [], ['AEC', 'VAD']],
    ['a placed plugin is not added again at "Plugins"', ['Plugin:a', 'Plugins', 'VAD'], [a, b], ['Plugin:a', 'Plugin:b', 'VAD']],
  ]
  it.each(cases)('%s', (_name, chain, plugins, expected) => {
    expect(placeChainPlugins(chain, plugins)).toEqual(expected)
  })
})

describe('chain labels', () => {
  const t = (key: string) => `[${key}]`
  const names: Record<string, string> = { m: 'Mixer' }
  it('names plugins by their listed name, else their id, and built-ins by their text', () => {
    const chain = ['AEC', 'Plugin:m', 'Plugins', 'Plugin:x']
    expect(chain.map((entry) => chainEntryLabel(entry, (id) => names[id], t))).toEqual([
      '[settings.audioChain.AEC]',
      'Mixer',
      '[settings.audioChain.Plugins]',
      'x',
    ])
  })
  it('numbers the later occurrences of one plugin entry', () => {
    expect(occurrenceNumbers(['Plugin:m', 'AEC', 'Plugin:m', 'Plugin:n', 'Plugin:m'])).toEqual([null, null, 2, null, 3])
  })
})
