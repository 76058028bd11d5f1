import { computed, ref, watch, type ComputedRef } from 'vue'
import { invoke } from '../bridge'
import { useI18n } from '../i18n'
import { pageStore } from './shared'
import { localizedPluginName, usePlugins, type PluginInfo } from './usePlugins'

export interface PanelEntry {
  id: string
  name: string
  icon: string | null
  pluginId: string
  panelId: string
}

export function panelEntryId(pluginId: string, panelId: string): string {
  return `panel:${pluginId}:${panelId}`
}

// Sidebar panels of enabled plugins, in list order; a panel is listed unless
// its sidebar field is exactly false.
export function panelEntries(
  plugins: readonly PluginInfo[],
  icons: Readonly<Record<string, string>>,
  language: string,
): PanelEntry[] {
  const entries: PanelEntry[] = []
  for (const plugin of plugins) {
    if (plugin.enabled !== true) continue
    for (const panel of plugin.ui?.panels ?? []) {
      if (panel.sidebar === false) continue
      entries.push({
        id: panelEntryId(plugin.id, panel.id),
        name: `${localizedPluginName(plugin, language)} · ${panel.label}`,
        icon: icons[`${plugin.id}:${panel.id}`] ?? null,
        pluginId: plugin.id,
        panelId: panel.id,
      })
    }
  }
  return entries
}

function createPluginPanels(): { entries: ComputedRef<PanelEntry[]> } {
  const { plugins } = usePlugins()
  const { language } = useI18n()
  const icons = ref<Record<string, string>>({})

  watch(plugins, (list) => {
    for (const plugin of list) {
      if (plugin.enabled !== true || !plugin.ui?.panels?.length) continue
      // A failed lookup leaves that plugin's panels with the generic icon.
      invoke<Record<string, string>>('get_plugin_panel_icons', { id: plugin.id }).then(
        (answer) => {
          const next = { ...icons.value }
          for (const [panelId, icon] of Object.entries(answer ?? {})) {
            if (typeof icon === 'string') next[`${plugin.id}:${panelId}`] = icon
          }
          icons.value = next
        },
        () => undefined,
      )
    }
  })

  return { entries: computed(() => panelEntries(plugins.value, icons.value, language.value)) }
}

export const usePluginPanels = pageStore(createPluginPanels)
