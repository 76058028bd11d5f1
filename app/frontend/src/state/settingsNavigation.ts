import { ref, type Ref } from 'vue'
import { storageKeys } from './keys'
import { pageStore } from './shared'

export const builtinSections = [
  // Icons are names of the main window's line icons.
  { id: 'general', titleKey: 'settings.categories.general', icon: 'settings' },
  { id: 'appearance', titleKey: 'settings.categories.appearance', icon: 'palette' },
  { id: 'audio', titleKey: 'settings.categories.audio', icon: 'music' },
  { id: 'equalizer', titleKey: 'settings.equalizer.title', icon: 'sliders' },
  { id: 'plugins', titleKey: 'settings.categories.plugins', icon: 'package' },
  { id: 'about', titleKey: 'settings.categories.about', icon: 'info' },
] as const

export function isBuiltinSection(id: unknown): boolean {
  return builtinSections.some((section) => section.id === id)
}

export interface SettingsNavigation {
  // A built-in section id or a panel entry id.
  current: Ref<string>
  // Asks the About section to open its Sponsors dialog; that section clears it.
  sponsorsRequested: Ref<boolean>
  show(id: string): void
  // Takes a pending request from another window, if any, and removes it.
  takeRequest(): void
}

function createNavigation(): SettingsNavigation {
  const current = ref('general')
  const sponsorsRequested = ref(false)

  function takeRequest(): void {
    let value: string | null = null
    try {
      value = window.localStorage.getItem(storageKeys.settingsRequest)
      if (value !== null) window.localStorage.removeItem(storageKeys.settingsRequest)
    } catch (error) {
      console.error('reading the settings request failed:', error)
    }
    if (value === null) return
    if (value === 'sponsors') {
      sponsorsRequested.value = true
      current.value = 'about'
    } else if (isBuiltinSection(value)) current.value = value
  }

  // The notification reaches the page while hidden too, so the section is chosen before it shows.
  window.addEventListener('storage', (event) => {
    if (event.key === storageKeys.settingsRequest && event.newValue !== null) takeRequest()
  })

  return { current, sponsorsRequested, show: (id) => (current.value = id), takeRequest }
}

export const useSettingsNavigation = pageStore(createNavigation)
