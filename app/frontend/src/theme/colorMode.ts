import { computed, ref, watch, type Ref } from 'vue'
import { storageKeys, useStoredRef } from '../state'

export type ColorMode = 'auto' | 'light' | 'dark'

export interface ColorModeController {
  mode: Ref<string>
  isDark: Readonly<Ref<boolean>>
}

// Switches the classes with every transition of the page held for one frame, so
// colours change at once.
function setDarkClass(dark: boolean): void {
  const root = document.documentElement
  const hold = document.createElement('style')
  hold.textContent = '*, *::before, *::after { transition: none !important; }'
  document.head.appendChild(hold)
  root.classList.toggle('dark', dark)
  root.classList.toggle('light', !dark)
  void window.getComputedStyle(root).color
  requestAnimationFrame(() => hold.remove())
}

export function createColorMode(): ColorModeController {
  const mode = useStoredRef<string>(storageKeys.colorMode, 'auto')
  const query = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null
  const systemDark = ref(query?.matches ?? false)
  query?.addEventListener('change', (event) => (systemDark.value = event.matches))
  const isDark = computed(() => (mode.value === 'dark' ? true : mode.value === 'light' ? false : systemDark.value))
  watch(isDark, setDarkClass, { immediate: true, flush: 'sync' })
  return { mode, isDark }
}
