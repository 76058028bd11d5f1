export { useWindowEffects, blurRegions, type BlurRect, type WindowEffects } from './useWindowEffects'
export { useWindowTransition, curves, type WindowTransition } from './useWindowTransition'
export { onTitleBarPress, onPanelHeaderPress, isDragTarget } from './drag'
