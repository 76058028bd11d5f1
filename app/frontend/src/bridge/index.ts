export { hasNativeBridge, errorText } from './native'
export { invoke, listen, emitTo, useUnlistenOnUnmount, type Unlisten } from './commands'
export {
  isMinimized,
  isVisible,
  isFocused,
  isTrayAvailable,
  onTrayAvailabilityChanged,
  onFocusChanged,
  onCloseRequested,
  hideWindow,
  destroyWindow,
  startDragging,
  setFixedWindowSize,
  onFileDrop,
  type DragDropEvent,
} from './window'
export {
  pickFile,
  openUrl,
  notifyDesktop,
  isAutostartEnabled,
  enableAutostart,
  disableAutostart,
  pageReady,
  writeClipboardText,
  credentialsGet,
  credentialsSet,
  type FileFilter,
} from './facilities'
export { platform, isMacOS, isLinux, isWindows, applyPlatformClasses } from './platform'
