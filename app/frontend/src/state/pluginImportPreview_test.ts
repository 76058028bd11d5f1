import { describe, expect, it } from 'vitest'
import en from '../i18n/messages/en.json'
import { importPreviewText, type PluginPreview } from './pluginImportPreview'

describe('importPreviewText', () => {
  const t = (key: string) => key.split('.').reduce<unknown>((node, name) => (node as Record<string, unknown>)[name], en) as string
  const base: PluginPreview = { id: 'com.x.pad', name: 'Pad', version: '1.2.0', runtime: 'wasm', kind: 'utility', capabilities: [] }

  it('lists every field and each capability on a line of its own', () => {
    const text = importPreviewText({ ...base, author: 'Ann', license: 'MIT', capabilities: ['audio:read', 'network'] }, t)
    expect(text.split('\n')).toEqual([
      'Install this plugin?',
      '',
      'Name: Pad (com.x.pad)',
      'Version: 1.2.0',
      'Author: Ann',
      'License: MIT',
      'Type: wasm',
      '',
      'Requested capabilities:',
      '  · audio:read',
      '  · network',
      '',
      'Installing means you trust the plugin author. Please verify the source.',
    ])
  })

  it('leaves out a missing author and licence and says "(none)" without capabilities', () => {
    const lines = importPreviewText({ ...base, author: null, capabilities: undefined }, t).split('\n')
    expect(lines.slice(2, 9)).toEqual(['Name: Pad (com.x.pad)', 'Version: 1.2.0', 'Type: wasm', '', 'Requested capabilities:', '  (none)', ''])
  })
})
