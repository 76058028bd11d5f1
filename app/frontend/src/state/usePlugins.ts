import { ref, type Ref } from 'vue'
import { errorText, invoke, pickFile } from '../bridge'
import { t } from '../i18n'
import { askConfirm } from './messageBox'
import { importPreviewBody, type PluginPreview } from './pluginImportPreview'
import { pageStore } from './shared'

export type { PluginPreview } from './pluginImportPreview'

export interface PluginPanelInfo {
  id: string
  label: string
  sidebar?: boolean
}

export interface ConfigOption {
  value: string
  label?: string | null
}

export interface ConfigField {
  key: string
  fieldType: string
  label?: string | null
  description?: string | null
  default?: unknown
  min?: number | null
  max?: number | null
  step?: number | null
  options?: ConfigOption[]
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
  configSchema?: { fields?: ConfigField[] | null } | null
}

export interface PluginSyncStatus {
  deviceConnected: boolean
  transportReady: boolean
}

export interface PluginUpdateInfo {
  id: string
  currentVersion: string
  latestVersion: string
  updateUrl: string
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

interface Localizable {
  name: string
  nameI18n?: Record<string, string> | null
  description?: string | null
  descriptionI18n?: Record<string, string> | null
}

export function localizedPluginName(plugin: Localizable, language: string): string {
  return pickLocalized(plugin.nameI18n, language) || plugin.name
}

export function localizedPluginDescription(plugin: Localizable, language: string): string {
  return pickLocalized(plugin.descriptionI18n, language) || plugin.description || ''
}

// The details dialog looks only at the exact tag and, for Chinese, at zh-CN.
export function detailsPluginName(plugin: Localizable, language: string): string {
  const names = plugin.nameI18n ?? {}
  return names[language] || (language.startsWith('zh') ? names['zh-CN'] : undefined) || plugin.name
}

export interface PluginStore {
  plugins: Ref<PluginInfo[]>
  syncStatus: Ref<PluginSyncStatus>
  loading: Ref<boolean>
  checkingUpdates: Ref<boolean>
  busyId: Ref<string | null>
  error: Ref<string | null>
  updates: Ref<PluginUpdateInfo[]>
  // Whether an update check has completed (its list, possibly empty, is in updates),
  // and the text of the last check's failure, if it failed.
  updatesChecked: Ref<boolean>
  updateCheckError: Ref<string | null>
  refresh(): Promise<void>
  toggle(plugin: PluginInfo): Promise<void>
  uninstall(plugin: PluginInfo): Promise<void>
  saveConfig(plugin: PluginInfo | string, key: string, value: unknown): Promise<boolean>
  getConfig(plugin: PluginInfo | string): Promise<Record<string, unknown>>
  logs(plugin: PluginInfo | string): Promise<string[]>
  trigger(plugin: PluginInfo | string, action: string, payload?: string | null): Promise<boolean>
  openDir(): Promise<boolean>
  previewPlugin(path: string): Promise<PluginPreview>
  checkUpdates(): Promise<PluginUpdateInfo[]>
  loadCachedUpdates(): Promise<boolean>
  loadUpdates(): Promise<void>
  updatePlugin(id: string): Promise<boolean>
  importPlugin(): Promise<boolean>
  importFromPath(path: string): Promise<boolean>
}

const idOf = (plugin: PluginInfo | string) => (typeof plugin === 'string' ? plugin : plugin.id)

function createPluginStore(): PluginStore {
  const plugins = ref<PluginInfo[]>([])
  const syncStatus = ref<PluginSyncStatus>({ deviceConnected: false, transportReady: false })
  const loading = ref(false)
  const checkingUpdates = ref(false)
  const busyId = ref<string | null>(null)
  const error = ref<string | null>(null)
  const updates = ref<PluginUpdateInfo[]>([])
  const updatesChecked = ref(false)
  const updateCheckError = ref<string | null>(null)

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

  async function toggle(plugin: PluginInfo): Promise<void> {
    busyId.value = plugin.id
    error.value = null
    const listed = plugins.value.find((p) => p.id === plugin.id)
    if (listed) listed.error = null
    try {
      await invoke('set_plugin_enabled', { id: plugin.id, enabled: !plugin.enabled })
      await refresh()
    } catch (failure) {
      const text = errorText(failure)
      error.value = text
      await refresh()
      // The reload clears the section's error; the refusal stays the newest news.
      error.value ??= text
      const reloaded = plugins.value.find((p) => p.id === plugin.id)
      if (reloaded) reloaded.error = text
    } finally {
      busyId.value = null
    }
  }

  async function uninstall(plugin: PluginInfo): Promise<void> {
    busyId.value = plugin.id
    error.value = null
    try {
      await invoke('uninstall_plugin', { id: plugin.id })
      await refresh()
    } catch (failure) {
      error.value = errorText(failure)
    } finally {
      busyId.value = null
    }
  }

  async function saveConfig(plugin: PluginInfo | string, key: string, value: unknown): Promise<boolean> {
    try {
      await invoke('set_plugin_config', { id: idOf(plugin), key, value })
      return true
    } catch (failure) {
      error.value = errorText(failure)
      return false
    }
  }

  async function getConfig(plugin: PluginInfo | string): Promise<Record<string, unknown>> {
    try {
      const config = await invoke<Record<string, unknown> | null>('get_plugin_config', { id: idOf(plugin) })
      return config && typeof config === 'object' && !Array.isArray(config) ? config : {}
    } catch {
      return {}
    }
  }

  async function logs(plugin: PluginInfo | string): Promise<string[]> {
    try {
      const lines = await invoke<string[]>('get_plugin_logs', { id: idOf(plugin) })
      return Array.isArray(lines) ? lines : []
    } catch {
      return []
    }
  }

  async function trigger(plugin: PluginInfo | string, action: string, payload?: string | null): Promise<boolean> {
    error.value = null
    try {
      await invoke('plugin_trigger', { pluginId: idOf(plugin), action, payload: payload ?? null })
      return true
    } catch (failure) {
      error.value = errorText(failure)
      return false
    }
  }

  async function openDir(): Promise<boolean> {
    try {
      await invoke('open_plugins_dir')
      return true
    } catch (failure) {
      error.value = errorText(failure)
      return false
    }
  }

  function previewPlugin(path: string): Promise<PluginPreview> {
    return invoke<PluginPreview>('preview_plugin_zip', { zipPath: path })
  }

  async function checkUpdates(): Promise<PluginUpdateInfo[]> {
    checkingUpdates.value = true
    try {
      const found = await invoke<PluginUpdateInfo[]>('check_plugin_updates')
      if (Array.isArray(found)) updates.value = found
      updatesChecked.value = true
      updateCheckError.value = null
    } catch (failure) {
      console.error('check_plugin_updates failed:', failure)
      updateCheckError.value = errorText(failure) || t('dialogs.update.unknownError')
    } finally {
      checkingUpdates.value = false
    }
    return updates.value
  }

  async function loadCachedUpdates(): Promise<boolean> {
    try {
      const cached = await invoke<PluginUpdateInfo[] | null>('get_cached_plugin_updates')
      if (!Array.isArray(cached)) return false
      updates.value = cached
      updatesChecked.value = true
      return true
    } catch {
      return false
    }
  }

  async function loadUpdates(): Promise<void> {
    if (!(await loadCachedUpdates())) await checkUpdates()
  }

  async function updatePlugin(id: string): Promise<boolean> {
    busyId.value = `${id}:update`
    error.value = null
    try {
      await invoke('update_plugin', { id })
      updates.value = updates.value.filter((update) => update.id !== id)
      await refresh()
      return true
    } catch (failure) {
      error.value = errorText(failure)
      return false
    } finally {
      busyId.value = null
    }
  }

  async function importPlugin(): Promise<boolean> {
    try {
      const path = await pickFile([{ name: 'Sonvex plugin', extensions: ['zip'] }])
      return path === null ? false : await importFromPath(path)
    } catch (failure) {
      error.value = errorText(failure)
      return false
    }
  }

  async function importFromPath(path: string): Promise<boolean> {
    try {
      if (path.toLowerCase().endsWith('.zip')) {
        const preview = await previewPlugin(path)
        const install = await askConfirm({
          title: t('plugins.importPreview.title'),
          message: importPreviewBody(preview, t),
          confirmLabel: t('plugins.marketInstall'),
          cancelLabel: t('plugins.cancel'),
        })
        if (!install) return false
      }
      busyId.value = 'import'
      error.value = null
      await invoke('import_plugin', { source: path })
      await refresh()
      return true
    } catch (failure) {
      error.value = errorText(failure)
      return false
    } finally {
      if (busyId.value === 'import') busyId.value = null
    }
  }

  return {
    plugins,
    syncStatus,
    loading,
    checkingUpdates,
    busyId,
    error,
    updates,
    updatesChecked,
    updateCheckError,
    refresh,
    toggle,
    uninstall,
    saveConfig,
    getConfig,
    logs,
    trigger,
    openDir,
    previewPlugin,
    checkUpdates,
    loadCachedUpdates,
    loadUpdates,
    updatePlugin,
    importPlugin,
    importFromPath,
  }
}

export const usePlugins = pageStore(createPluginStore)
