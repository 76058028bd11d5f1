export { useTheme, setInstalledTheme, themeDefaults, styleElementIds, type Theme, type SystemAccent } from './useTheme'
export { saveUiPrefs } from './uiPrefs'
export { presets, variants, fallbackAccent, hexToHsl, baseColor, tokens, tokenRules, type Hsl } from './tokens'
export { hslToHex, tokenToHex, themeColors } from './exportColors'
