import { effectScope, ref, watch, watchEffect, type Ref } from 'vue'
import { invoke, onFocusChanged } from '../bridge'
import { storageKeys, useStoredRef } from '../state'
import { createColorMode } from './colorMode'
import { themeColors } from './exportColors'
import { baseColor, fallbackAccent, presets, tokenRules } from './tokens'
import { tellSaveFailed } from '../state/saveFailure'

export const themeDefaults = {
  colorMode: 'auto',
  themeMode: 'system',
  themeColor: 'theme-blue',
  uiStyle: 'style-default',
  customH: 215,
  customS: 35,
  customL: 55,
  customVariant: 'TonalSpot',
  customCss: '',
  customCssEnabled: true,
} as const

export interface SystemAccent {
  hex: string
  source: string
  supported: boolean
}

export interface Theme {
  colorMode: Ref<string>
  themeMode: Ref<string>
  themeColor: Ref<string>
  uiStyle: Ref<string>
  customH: Ref<number>
  customS: Ref<number>
  customL: Ref<number>
  customVariant: Ref<string>
  customCss: Ref<string>
  customCssEnabled: Ref<boolean>
  installedThemeId: Ref<string>
  installedThemeCss: Ref<string>
  installedThemeControlsColor: Ref<boolean>
  isDark: Readonly<Ref<boolean>>
  systemAccent: Readonly<Ref<SystemAccent>>
  systemAccentLoading: Readonly<Ref<boolean>>
  clearInstalledTheme(): void
  resetThemeToDefaults(): Promise<boolean>
  refreshSystemAccent(): Promise<void>
}

export const styleElementIds = ['sonvex-theme-tokens', 'sonvex-theme-package-css', 'sonvex-user-custom-css'] as const

function styleElement(id: string): HTMLStyleElement {
  let element = document.getElementById(id) as HTMLStyleElement | null
  if (!element) {
    element = document.createElement('style')
    element.id = id
    document.head.appendChild(element)
  }
  return element
}

function setText(element: HTMLStyleElement, text: string): void {
  if (element.textContent !== text) element.textContent = text
}

const themeClassNames = [
  ...Object.keys(presets),
  'theme-custom',
  'theme-system',
  ...[...Object.keys(presets), 'theme-custom', 'theme-system'].map((name) => name.replace(/^theme-/, 'theme-color-')),
  'style-default',
  'style-glass',
  'theme-mode-system',
  'theme-mode-preset',
  'theme-mode-custom',
  'system-accent-unavailable',
]

function createTheme(): Theme {
  const colorMode = createColorMode()
  const themeMode = useStoredRef<string>(storageKeys.themeMode, themeDefaults.themeMode)
  const themeColor = useStoredRef<string>(storageKeys.themeColor, themeDefaults.themeColor)
  const uiStyle = useStoredRef<string>(storageKeys.uiStyle, themeDefaults.uiStyle)
  const customH = useStoredRef<number>(storageKeys.customH, themeDefaults.customH)
  const customS = useStoredRef<number>(storageKeys.customS, themeDefaults.customS)
  const customL = useStoredRef<number>(storageKeys.customL, themeDefaults.customL)
  const customVariant = useStoredRef<string>(storageKeys.variant, themeDefaults.customVariant)
  const customCss = useStoredRef<string>(storageKeys.customCss, themeDefaults.customCss)
  const customCssEnabled = useStoredRef<boolean>(storageKeys.customCssEnabled, themeDefaults.customCssEnabled)
  const installedThemeId = useStoredRef<string>(storageKeys.installedThemeId, '')
  const installedThemeCss = useStoredRef<string>(storageKeys.installedThemeCss, '')
  const installedThemeControlsColor = useStoredRef<boolean>(storageKeys.installedThemeControlsColor, true)
  const systemHex = useStoredRef<string>(storageKeys.systemHex, fallbackAccent)
  const systemSupported = useStoredRef<boolean>(storageKeys.systemSupported, false)
  const systemSource = useStoredRef<string>(storageKeys.systemSource, 'fallback')
  const systemAccentLoading = ref(false)
  const systemAccent = ref<SystemAccent>({ hex: systemHex.value, source: systemSource.value, supported: systemSupported.value })
  watchEffect(() => {
    systemAccent.value = { hex: systemHex.value, source: systemSource.value, supported: systemSupported.value }
  })

  function applyClasses(): void {
    const root = document.documentElement
    const active = themeMode.value === 'system' ? 'theme-system' : themeColor.value
    root.classList.remove(...themeClassNames)
    root.classList.add(active, active.replace(/^theme-/, 'theme-color-'), `theme-mode-${themeMode.value}`)
    if (uiStyle.value) root.classList.add(uiStyle.value)
    if (themeMode.value === 'system' && !systemSupported.value) root.classList.add('system-accent-unavailable')
  }

  // The same colours again (a keystroke in the custom stylesheet re-applies the theme)
  // are not written again: theme.json already holds them.
  let exported = ''
  function exportColors(): void {
    try {
      const computed = window.getComputedStyle(document.documentElement)
      const colors = themeColors((token) => computed.getPropertyValue(token))
      const text = JSON.stringify(colors)
      if (text === exported) return
      exported = text
      invoke('save_theme_colors', colors).catch((error) => {
        exported = ''
        void tellSaveFailed('save_theme_colors', error)
      })
    } catch (error) {
      console.error('export theme colors failed:', error)
    }
  }

  function applyTheme(): void {
    applyClasses()
    const base = baseColor({
      themeMode: themeMode.value,
      themeColor: themeColor.value,
      systemHex: systemHex.value,
      custom: { h: customH.value, s: customS.value, l: customL.value },
    })
    // Created in this order, so the user's sheet overrides the package's and that the tokens.
    const [tokensStyle, packageStyle, userStyle] = styleElementIds.map(styleElement)
    setText(tokensStyle, tokenRules(base, customVariant.value))
    setText(packageStyle, installedThemeCss.value)
    setText(userStyle, customCssEnabled.value ? customCss.value : '')
    exportColors()
  }

  let accentRequest: Promise<void> | null = null
  function refreshSystemAccent(): Promise<void> {
    if (accentRequest) return accentRequest
    systemAccentLoading.value = true
    accentRequest = invoke<Partial<SystemAccent>>('get_system_accent_color')
      .then(
        (answer) => {
          const supported = answer?.supported === true
          const hex = typeof answer?.hex === 'string' ? answer.hex : ''
          const source = typeof answer?.source === 'string' ? answer.source : ''
          systemHex.value = supported && hex ? hex : fallbackAccent
          systemSupported.value = supported
          systemSource.value = source || (supported ? 'system' : 'fallback')
        },
        (error) => {
          systemHex.value = fallbackAccent
          systemSupported.value = false
          systemSource.value = 'fallback'
          console.warn('System accent color is unavailable:', error)
        },
      )
      .finally(() => {
        systemAccentLoading.value = false
        accentRequest = null
      })
    return accentRequest
  }

  watch(
    () => [
      colorMode.isDark.value,
      themeMode.value,
      themeColor.value,
      uiStyle.value,
      customH.value,
      customS.value,
      customL.value,
      customVariant.value,
      customCss.value,
      customCssEnabled.value,
      installedThemeCss.value,
      systemHex.value,
      systemSupported.value,
    ],
    applyTheme,
    { immediate: true },
  )

  void refreshSystemAccent()
  watch(themeMode, (mode) => {
    if (mode === 'system') void refreshSystemAccent()
  })
  onFocusChanged((focused) => {
    if (focused && themeMode.value === 'system') void refreshSystemAccent()
  }).catch((error) => console.error('listen failed:', error))

  function clearInstalledTheme(): void {
    installedThemeId.value = ''
    installedThemeCss.value = ''
    installedThemeControlsColor.value = true
  }

  async function resetThemeToDefaults(): Promise<boolean> {
    themeMode.value = themeDefaults.themeMode
    themeColor.value = themeDefaults.themeColor
    uiStyle.value = themeDefaults.uiStyle
    customH.value = themeDefaults.customH
    customS.value = themeDefaults.customS
    customL.value = themeDefaults.customL
    customVariant.value = themeDefaults.customVariant
    customCss.value = themeDefaults.customCss
    customCssEnabled.value = themeDefaults.customCssEnabled
    const themeId = installedThemeId.value
    if (!themeId) return false
    clearInstalledTheme()
    try {
      await invoke('remove_installed_theme', { themeId })
      return false
    } catch (error) {
      console.warn('Failed to remove installed theme:', error)
      return true
    }
  }

  return {
    colorMode: colorMode.mode,
    themeMode,
    themeColor,
    uiStyle,
    customH,
    customS,
    customL,
    customVariant,
    customCss,
    customCssEnabled,
    installedThemeId,
    installedThemeCss,
    installedThemeControlsColor,
    isDark: colorMode.isDark,
    systemAccent,
    systemAccentLoading,
    clearInstalledTheme,
    resetThemeToDefaults,
    refreshSystemAccent,
  }
}

let theme: Theme | null = null

// One engine per window, started by its first user and kept for the page's life.
export function useTheme(): Theme {
  if (!theme) theme = effectScope(true).run(createTheme)!
  return theme
}

export function setInstalledTheme(id: string, css: string, controlsColor = true): void {
  const engine = useTheme()
  engine.installedThemeId.value = id
  engine.installedThemeCss.value = css
  engine.installedThemeControlsColor.value = controlsColor
}
