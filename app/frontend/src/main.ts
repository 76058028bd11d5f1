import { createApp, type Component } from 'vue'
import './styles/main.css'
import { applyPlatformClasses, hasNativeBridge, pageReady } from './bridge'
import { i18nPlugin, setLocale, startI18n } from './i18n'
import { routeOf, type Route } from './route'
import { storageKeys } from './state'

function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(storageKeys.language)
  } catch (error) {
    console.error('reading the language failed:', error)
    return null
  }
}

const views: Record<Route['view'], () => Promise<{ default: Component }>> = {
  app: () => import('./views/App.vue'),
  settings: () => import('./views/SettingsWindow.vue'),
  panel: () => import('./views/PluginPanelWindow.vue'),
}

async function boot(): Promise<void> {
  const mount = document.getElementById('app')!
  if (!hasNativeBridge()) {
    mount.textContent = 'Sonvex cannot reach its program: open this window from Sonvex.'
    return
  }
  applyPlatformClasses()
  const route = routeOf(window.location.hash)
  // The view's code loads alongside the texts.
  const [view] = await Promise.all([views[route.view](), startI18n(storedLanguage())])
  // A language chosen in another window follows here; a removed key is "system".
  window.addEventListener('storage', (event) => {
    if (event.key === storageKeys.language || event.key === null) {
      void setLocale(event.key === null ? null : event.newValue)
    }
  })
  const props = route.view === 'panel' ? { pluginId: route.pluginId, panelId: route.panelId } : {}
  createApp(view.default, props).use(i18nPlugin).mount(mount)
  const ready = () => {
    document.documentElement.dataset.view = route.view
    performance.mark('sonvex:view-ready')
    pageReady(route.view).catch((error) => console.error('page_ready failed:', error))
  }
  // The shell shows a new window once its page is ready, and a page that is not shown
  // gets no animation frames: it reports as soon as it has been laid out.
  if (document.visibilityState === 'hidden') {
    void document.body.offsetHeight
    setTimeout(ready, 0)
  } else {
    requestAnimationFrame(ready)
  }
}

boot().catch((error) => console.error('the view failed to load:', error))
