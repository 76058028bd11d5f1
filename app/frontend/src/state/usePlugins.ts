import { ref, type Ref } from 'vue'
import { errorText, invoke } from '../bridge'
import { pageStore } from './shared'

export interface PluginPanelInfo {
  id: string
  label: string
  sidebar?: boolean
}

export interface PluginInfo {
  id: string
  name: string
  nameI18n?: Record<string, string> | null
  description?: string | null
  descriptionI18n?: Record<string, string> | null
  version: string
  author?: string | null
  runtime: string
  kind: string
  capabilities?: string[]
  ui?: { route?: string | null; panels?: PluginPanelInfo[] | null } | null
  dsp?: { allowMultipleNodes?: boolean } | null
  enabled: boolean
  loaded: boolean
  dspNode?: boolean
  error?: string | null
}

export interface PluginSyncStatus {
  deviceConnected: boolean
  transportReady: boolean
}

// The text for language L: exact tag, then the tag ignoring case, then the base
// language exactly, then the first key with that base language.
export function pickLocalized(texts: Record<string, string> | null | undefined, language: string): string | undefined {
  if (!texts) return undefined
  const keys = Object.keys(texts)
  const lower = language.toLowerCase()
  const direct = texts[language] ?? texts[keys.find((key) => key.toLowerCase() === lower) ?? '']
  if (direct) return direct
  const base = lower.split('-')[0]
  const byBase = texts[base] ?? texts[keys.find((key) => key.toLowerCase().split('-')[0] === base) ?? '']
  return byBase || undefined
}

export function localizedPluginName(plugin: PluginInfo, language: string): string {
  return pickLocalized(plugin.nameI18n, language) || plugin.name
}

export interface PluginStore {
  plugins: Ref<PluginInfo[]>
  syncStatus: Ref<PluginSyncStatus>
  loading: Ref<boolean>
  error: Ref<string | null>
  refresh(): Promise<void>
}

function createPluginStore(): PluginStore {
  const plugins = ref<PluginInfo[]>([])
  const syncStatus = ref<PluginSyncStatus>({ deviceConnected: false, transportReady: false })
  const loading = ref(false)
  const error = ref<string | null>(null)

  async function refresh(): Promise<void> {
    loading.value = true
    error.value = null
    try {
      const list = await invoke<PluginInfo[]>('list_plugins')
      plugins.value = Array.isArray(list) ? list : []
      syncStatus.value = await invoke<PluginSyncStatus>('get_plugin_sync_status')
    } catch (failure) {
      error.value = errorText(failure)
    } finally {
      loading.value = false
    }
  }

  return { plugins, syncStatus, loading, error, refresh }
}

export const usePlugins = pageStore(createPluginStore)
