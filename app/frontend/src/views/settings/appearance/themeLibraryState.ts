// What the theme library dialog holds while the Appearance section lives: the
// catalogue, the installed ids, the previews that failed, and the three actions.
import { reactive, ref, type Ref } from 'vue'
import { errorText, invoke } from '../../../bridge'
import { storageKeys } from '../../../state'
import { setInstalledTheme, useTheme } from '../../../theme'
import { downloadTheme, loadThemeCatalog, type ThemeRecord } from './themeLibrary'

export type ThemeAction = 'install' | 'switch' | 'uninstall'

export interface ThemeLibrary {
  themes: Ref<ThemeRecord[]>
  loading: Ref<boolean>
  loadError: Ref<string>
  installed: Ref<string[]>
  failedPreviews: Ref<Set<string>>
  actionError: Ref<string>
  // The theme each action is working on, or null.
  running: Record<ThemeAction, string | null>
  open(): void
  load(): Promise<void>
  busy(id: string): boolean
  install(theme: ThemeRecord): Promise<void>
  switchTo(id: string): Promise<void>
  uninstall(id: string): Promise<void>
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : errorText(error)
}

export function createThemeLibrary(): ThemeLibrary {
  const themes = ref<ThemeRecord[]>([])
  const loading = ref(false)
  const loadError = ref('')
  const installed = ref<string[]>([])
  const failedPreviews = ref(new Set<string>())
  const actionError = ref('')
  const running = reactive<Record<ThemeAction, string | null>>({ install: null, switch: null, uninstall: null })

  async function load(): Promise<void> {
    loading.value = true
    loadError.value = ''
    try {
      themes.value = (await loadThemeCatalog()).themes
      failedPreviews.value = new Set()
    } catch (error) {
      loadError.value = message(error)
    } finally {
      loading.value = false
    }
  }

  async function readInstalled(): Promise<void> {
    try {
      const ids = await invoke<unknown>('list_installed_themes')
      if (Array.isArray(ids)) installed.value = ids.filter((id): id is string => typeof id === 'string')
    } catch (error) {
      console.error('Failed to load installed themes:', error)
    }
  }

  // Runs one kind of action for one theme; a second of the same kind waits its turn out.
  async function act(kind: ThemeAction, id: string, body: () => Promise<void>): Promise<void> {
    if (running[kind] !== null) return
    running[kind] = id
    actionError.value = ''
    try {
      await body()
    } catch (error) {
      actionError.value = message(error)
    } finally {
      running[kind] = null
    }
  }

  const isInstalled = (id: string) => installed.value.includes(id)

  return {
    themes,
    loading,
    loadError,
    installed,
    failedPreviews,
    actionError,
    running,
    open() {
      if (themes.value.length === 0 && !loading.value) void load()
      void readInstalled()
    },
    load,
    busy: (id) => Object.values(running).includes(id),
    async install(theme) {
      if (isInstalled(theme.id)) return
      await act('install', theme.id, async () => {
        const { record, css } = await downloadTheme(theme)
        await invoke('install_theme', { themeId: record.id, manifestJson: JSON.stringify(record), css })
        setInstalledTheme(record.id, css, record.controlsThemeColor !== false)
        if (!isInstalled(record.id)) installed.value = [...installed.value, record.id]
      })
    },
    async switchTo(id) {
      if (!isInstalled(id)) return
      await act('switch', id, async () => {
        const answer = await invoke<{ css?: unknown; controlsThemeColor?: unknown }>('get_installed_theme', { themeId: id })
        setInstalledTheme(id, typeof answer?.css === 'string' ? answer.css : '', answer?.controlsThemeColor !== false)
      })
    },
    async uninstall(id) {
      if (!isInstalled(id)) return
      await act('uninstall', id, async () => {
        await invoke('remove_installed_theme', { themeId: id })
        installed.value = installed.value.filter((other) => other !== id)
        if (window.localStorage.getItem(storageKeys.installedThemeId) === id) useTheme().clearInstalledTheme()
      })
    },
  }
}
