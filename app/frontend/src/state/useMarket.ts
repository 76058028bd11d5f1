import { computed, reactive, ref, type ComputedRef, type Ref } from 'vue'
import { errorText, invoke, listen, type Unlisten } from '../bridge'
import { endpoints } from '../endpoints'
import { t } from '../i18n'
import { parseCatalog, shownEntries, type MarketEntry, type MarketKind } from './market'
import { tellCommandFailed } from './saveFailure'
import { usePlugins } from './usePlugins'

export interface DownloadProgress {
  downloaded: number
  total: number
}

interface ProgressEvent {
  id?: unknown
  downloaded?: unknown
  total?: unknown
  done?: unknown
}

export interface MarketState {
  catalog: Ref<MarketEntry[]>
  loading: Ref<boolean>
  error: Ref<string | null>
  query: Ref<string>
  kind: Ref<MarketKind>
  installedIds: Ref<Set<string>>
  installingId: Ref<string | null>
  previewId: Ref<string | null>
  previewCapabilities: Ref<string[]>
  progress: Record<string, DownloadProgress>
  shown: ComputedRef<MarketEntry[]>
  reload(): Promise<void>
  loadCatalog(): Promise<void>
  askInstall(entry: MarketEntry): Promise<void>
  hidePreview(): void
  install(entry: MarketEntry): Promise<void>
  cancel(id: string): void
  // Starts the progress listener; the answer stops it.
  listenProgress(): Promise<Unlisten>
}

// The market's state while the Plugins section is shown: made when the section
// shows, dropped when it goes, so the catalogue is read again next time.
export function useMarket(language: Ref<string>): MarketState {
  const plugins = usePlugins()
  const catalog = ref<MarketEntry[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  const query = ref('')
  const kind = ref<MarketKind>('all')
  const installedIds = ref(new Set<string>())
  const installingId = ref<string | null>(null)
  const previewId = ref<string | null>(null)
  const previewCapabilities = ref<string[]>([])
  const progress = reactive<Record<string, DownloadProgress>>({})
  const cancelled = new Set<string>()
  let loadNumber = 0

  const shown = computed(() => shownEntries(catalog.value, query.value, kind.value, language.value))

  async function loadCatalog(): Promise<void> {
    const number = ++loadNumber
    loading.value = true
    error.value = null
    try {
      const address = endpoints.marketCatalog
      const separator = address.includes('?') ? '&' : '?'
      const response = await fetch(`${address}${separator}t=${Date.now()}`, { cache: 'no-store' })
      if (!response.ok) throw new Error(`HTTP ${response.status} ${address}`)
      const document: unknown = await response.json()
      if (number === loadNumber) catalog.value = parseCatalog(document, endpoints.marketFiles)
    } catch (failure) {
      if (number === loadNumber) error.value = errorText(failure)
    } finally {
      if (number === loadNumber) loading.value = false
    }
  }

  // Its own read of the list: the market's chunk loads late, and a refresh of the
  // section's store then would wipe a failure the section is showing.
  async function loadInstalled(): Promise<void> {
    try {
      const list = await invoke<{ id?: unknown }[]>('list_plugins')
      const ids = Array.isArray(list) ? list.map((plugin) => plugin?.id).filter((id) => typeof id === 'string') : []
      installedIds.value = new Set(ids as string[])
    } catch (failure) {
      console.error('Reading the installed plugins failed:', failure)
    }
  }

  async function reload(): Promise<void> {
    await Promise.all([loadCatalog(), loadInstalled()])
  }

  function hidePreview(): void {
    previewId.value = null
    previewCapabilities.value = []
  }

  async function askInstall(entry: MarketEntry): Promise<void> {
    if (previewId.value === entry.id) return
    try {
      const preview = await invoke<{ capabilities?: unknown } | null>('preview_plugin_from_url', {
        manifestUrl: entry.manifestUrl,
      })
      const capabilities = preview?.capabilities
      previewCapabilities.value = Array.isArray(capabilities) ? capabilities.filter((c) => typeof c === 'string') : []
      previewId.value = entry.id
    } catch (failure) {
      error.value = errorText(failure)
      hidePreview()
    }
  }

  async function install(entry: MarketEntry): Promise<void> {
    const id = entry.id
    installingId.value = id
    cancelled.delete(id)
    try {
      await invoke('install_plugin_from_url', { id, zipUrl: entry.downloadUrl })
      installedIds.value = new Set([...installedIds.value, id])
      void plugins.refresh()
    } catch (failure) {
      if (!cancelled.has(id)) error.value = errorText(failure)
    } finally {
      if (installingId.value === id) installingId.value = null
      cancelled.delete(id)
      delete progress[id]
      hidePreview()
    }
  }

  function cancel(id: string): void {
    cancelled.add(id)
    invoke('cancel_plugin_download', { id }).catch((failure) => tellCommandFailed(t('plugins.cancel'), failure))
  }

  function onProgress(event: ProgressEvent): void {
    if (typeof event?.id !== 'string') return
    if (event.done === true) {
      delete progress[event.id]
      return
    }
    const downloaded = Number(event.downloaded)
    const total = Number(event.total)
    progress[event.id] = {
      downloaded: Number.isFinite(downloaded) ? downloaded : 0,
      total: Number.isFinite(total) ? total : 0,
    }
  }

  function listenProgress(): Promise<Unlisten> {
    return listen<ProgressEvent>('plugin-download-progress', onProgress)
  }

  return {
    catalog,
    loading,
    error,
    query,
    kind,
    installedIds,
    installingId,
    previewId,
    previewCapabilities,
    progress,
    shown,
    reload,
    loadCatalog,
    askInstall,
    hidePreview,
    install,
    cancel,
    listenProgress,
  }
}
