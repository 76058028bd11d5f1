// The question asked before an archive is imported: what the plugin is and what it may do.

export interface PluginPreview {
  id: string
  name: string
  version: string
  author?: string | null
  description?: string | null
  runtime: string
  kind: string
  capabilities?: string[] | null
  license?: string | null
  homepage?: string | null
}

export function importPreviewText(preview: PluginPreview, t: (key: string) => string): string {
  return [t('plugins.importPreview.title'), '', importPreviewBody(preview, t)].join('\n')
}

// The lines under the question's title: what the archive says it is and may do.
export function importPreviewBody(preview: PluginPreview, t: (key: string) => string): string {
  const label = (key: string, value: string) => `${t(`plugins.importPreview.${key}`)}: ${value}`
  const capabilities = preview.capabilities ?? []
  const lines = [label('name', `${preview.name} (${preview.id})`), label('version', preview.version)]
  if (preview.author) lines.push(label('author', preview.author))
  if (preview.license) lines.push(label('license', preview.license))
  lines.push(label('runtime', preview.runtime), '', `${t('plugins.importPreview.capabilities')}:`)
  if (capabilities.length === 0) lines.push(`  ${t('plugins.importPreview.none')}`)
  else for (const capability of capabilities) lines.push(`  · ${capability}`)
  lines.push('', t('plugins.marketConfirmText'))
  return lines.join('\n')
}
