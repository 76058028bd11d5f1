import { ref, type Ref } from 'vue'
import { errorText } from '../../../../bridge'
import type { MarketEntry } from '../../../../state/market'
import { renderReadme } from './renderReadme'

export interface ReadmeView {
  entry: MarketEntry
  loading: boolean
  error: string | null
  html: string
}

// The full-window README of one catalogue entry.
export function useReadmeView(): {
  readme: Ref<ReadmeView | null>
  open(entry: MarketEntry): Promise<void>
  retry(): Promise<void>
  close(): void
} {
  const readme = ref<ReadmeView | null>(null)

  async function open(entry: MarketEntry): Promise<void> {
    const view: ReadmeView = { entry, loading: true, error: null, html: '' }
    readme.value = view
    const current = () => readme.value?.entry === entry
    try {
      const response = await fetch(entry.readmeUrl, { cache: 'no-store' })
      if (!response.ok) throw new Error(`HTTP ${response.status}`)
      const markdown = await response.text()
      if (current()) readme.value = { ...view, loading: false, html: renderReadme(markdown, { base: entry.readmeUrl }) }
    } catch (failure) {
      if (current()) readme.value = { ...view, loading: false, error: errorText(failure) }
    }
  }

  async function retry(): Promise<void> {
    if (readme.value) await open(readme.value.entry)
  }

  function close(): void {
    readme.value = null
  }

  return { readme, open, retry, close }
}
