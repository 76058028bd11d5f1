import { computed, onScopeDispose, ref, watch, type ComputedRef, type Ref } from 'vue'
import { errorText, invoke, isMacOS, notifyDesktop } from '../../bridge'
import { t } from '../../i18n'
import { storageKeys, useStoredRef } from '..'
import { buildErrorDetails, classifyError, type ErrorDetails } from './errors'
import { muteSync } from './muteSync'
import { tellCommandFailed, tellSaveFailed } from '../saveFailure'
import {
  isConnectionMode,
  isLoopback,
  levelOf,
  platformOf,
  readNetworkInfo,
  readNetworkInterfaces,
  readServerPrefs,
  readStreamingStatus,
  readUsbModeResult,
  type AdbDevice,
  type AudioMetrics,
  type ClientPlatform,
  type ConnectionMode,
  type NetworkInfo,
  type NetworkInterface,
  type ServerState,
  type StreamingStatus,
} from './records'
import type { Subscriptions } from './subscriptions'

export const noUsbDevicesText =
  'No USB devices found. Connect an Android device with USB debugging enabled, or an iPhone or iPad.'
const saveDelayMs = 500
const outputLookMs = 2000

const aecReasons: Record<string, string> = {
  inference_failed: 'app.notify.aecDisabledInferenceFailed',
  model_load_failed: 'app.notify.aecDisabledModelLoadFailed',
  permission_denied: 'app.notify.aecDisabledPermissionDenied',
  pipewire_unavailable: 'app.notify.aecDisabledPipeWireUnavailable',
  reference_lost: 'app.notify.aecDisabledReferenceLost',
  unsupported_os: 'app.notify.aecDisabledUnsupportedOs',
  virtual_source_missing: 'app.notify.aecDisabledVirtualSourceMissing',
}

export function aecNotificationKey(reason: unknown): string {
  return typeof reason === 'string' && Object.hasOwn(aecReasons, reason) ? aecReasons[reason] : 'app.notify.aecDisabled'
}

// "https://[::1]:8443": an IPv6 address stands in brackets before the port.
export function webAddress(host: string, port: number): string {
  const shown = host === '' ? 'localhost' : host.includes(':') ? `[${host}]` : host
  return `https://${shown}:${port}`
}

export interface ServerConnection {
  serverState: Ref<ServerState>
  connectionMode: Ref<ConnectionMode>
  serverPort: Ref<number>
  webPort: Ref<number>
  webClientCount: Ref<number>
  webUrl: Ref<string>
  qrDataUrl: Ref<string>
  networkInfo: Ref<NetworkInfo | null>
  selectedIp: Ref<string>
  networkInterfaces: Ref<NetworkInterface[]>
  isAutoBind: Ref<boolean>
  showIpMenu: Ref<boolean>
  showIpSwitchConfirm: Ref<boolean>
  showDeviceSelector: Ref<boolean>
  adbDevices: Ref<AdbDevice[]>
  showErrorDialog: Ref<boolean>
  errorDetails: Ref<ErrorDetails | null>
  outputDevice: Ref<string>
  showQrDialog: Ref<boolean>
  platform: Ref<ClientPlatform>
  displayIp: ComputedRef<string>
  statusDescription: ComputedRef<string>
  // Where the phone is heard while the server runs; null when not known.
  playingInto: Ref<{ device: string; isVirtual: boolean } | null>
  isStreaming: ComputedRef<boolean>
  toggleStreaming(): Promise<void>
  selectIp(address: string, automatic: boolean): void
  applyIpSelection(address: string, automatic: boolean): void
  confirmIpSwitch(): Promise<void>
  cancelIpSwitch(): void
  selectAdbDevice(serial: string): Promise<void>
  cancelDeviceSelection(): void
  subscribe(subscriptions: Subscriptions): Promise<void>
  mount(): Promise<void>
}

interface SharedAudio {
  audioLevel: Ref<number>
  isMuted: Ref<boolean>
  // Optional so that callers without a monitoring panel need not give one.
  audioMetrics?: Ref<AudioMetrics | null>
}

function qrEncoder() {
  return import('qrcode')
}

export function useServerConnection(audio: SharedAudio): ServerConnection {
  const serverState = ref<ServerState>('idle')
  const storedMode = useStoredRef<string>(storageKeys.connectionMode, 'wifi')
  const connectionMode = computed<ConnectionMode>({
    get: () => (isConnectionMode(storedMode.value) ? storedMode.value : 'wifi'),
    set: (mode) => (storedMode.value = mode),
  })
  const serverPort = useStoredRef<number>(storageKeys.serverPort, 8554)
  const webPort = useStoredRef<number>(storageKeys.webPort, 8443)
  const notificationsEnabled = useStoredRef<boolean>(storageKeys.notifications, true)
  let allowedOrigins: string[] = []
  const webClientCount = ref(0)
  const webUrl = ref('')
  const qrDataUrl = ref('')
  const networkInfo = ref<NetworkInfo | null>(null)
  const selectedIp = ref('0.0.0.0')
  const networkInterfaces = ref<NetworkInterface[]>([])
  const isAutoBind = ref(true)
  const showIpMenu = ref(false)
  const showIpSwitchConfirm = ref(false)
  let pendingIp = ''
  let pendingAutoSelect = false
  const showDeviceSelector = ref(false)
  const adbDevices = ref<AdbDevice[]>([])
  let pendingUsbPort = 0
  const showErrorDialog = ref(false)
  const errorDetails = ref<ErrorDetails | null>(null)
  const outputDevice = ref('')
  const showQrDialog = ref(false)
  const activeMode = ref<ConnectionMode | null>(null)
  const activePort = ref<number | null>(null)
  const platform = ref<ClientPlatform>('unknown')
  // Where the phone is heard while the server runs; null when not known.
  const playingInto = ref<{ device: string; isVirtual: boolean } | null>(null)
  const takeOutput = (status: StreamingStatus | null) => {
    const next = status?.outputDevice ? { device: status.outputDevice, isVirtual: status.outputIsVirtual } : null
    const now = playingInto.value
    if (next?.device === now?.device && next?.isVirtual === now?.isVirtual) return
    playingInto.value = next
  }
  // The output moves by itself to a virtual microphone made while the server runs: the
  // figures that come while a phone streams bring a fresh look now and then.
  let outputLookedAt = 0
  function lookAtOutput(): void {
    const now = Date.now()
    if (serverState.value === 'idle' || now - outputLookedAt < outputLookMs) return
    outputLookedAt = now
    invoke('get_streaming_status')
      .then(readStreamingStatus, () => null)
      .then((status) => {
        if (status && serverState.value !== 'idle') takeOutput(status)
      })
  }

  const portOf = (mode: ConnectionMode) => Number(mode === 'web' ? webPort.value : serverPort.value)

  // Under automatic binding the chip names the address a phone would use; the loopback
  // address the back end offers when nothing else is bindable reaches no phone, and the
  // server listens on every interface, so the chip says that instead.
  const displayIp = computed(() => {
    if (!isAutoBind.value) return selectedIp.value
    const first = networkInterfaces.value[0]?.ip
    if (first === undefined) return '...'
    return isLoopback(first) ? t('app.ipSelector.allInterfaces') : first
  })
  const isStreaming = computed(() => serverState.value !== 'idle')
  const statusDescription = computed(() => {
    const mode = serverState.value === 'idle' ? connectionMode.value : (activeMode.value ?? connectionMode.value)
    const port = activePort.value ?? (mode === 'web' ? webPort.value : serverPort.value)
    switch (serverState.value) {
      case 'streaming':
        if (mode === 'web') return t('app.web.clientsConnected', { count: webClientCount.value })
        if (platform.value === 'ios') return t('app.status.streamingDescIos')
        if (platform.value === 'android') return t('app.status.streamingDescAndroid')
        return t('app.status.streamingDesc')
      case 'connecting':
        return t('app.status.connectingDesc', { port })
      case 'starting':
        return t('app.status.startingDesc')
      default:
        return t('app.status.readyDesc')
    }
  })

  function notify(key: string): void {
    if (!notificationsEnabled.value) return
    notifyDesktop(t(key)).catch((error) => console.error('notification failed:', error))
  }

  async function stopQuietly(): Promise<void> {
    try {
      await invoke('stop_server')
    } catch (error) {
      void tellCommandFailed(t('tray.stop'), error)
    }
  }

  function resetToIdle(): void {
    serverState.value = 'idle'
    activeMode.value = null
    activePort.value = null
    audio.audioLevel.value = 0
    playingInto.value = null
    if (audio.audioMetrics) audio.audioMetrics.value = null
  }

  function markStreaming(): void {
    if (serverState.value === 'streaming') return
    serverState.value = 'streaming'
    notify('app.notify.connected')
  }

  function activity(): void {
    if (serverState.value === 'connecting' || serverState.value === 'starting') markStreaming()
  }

  async function drawQr(url: string): Promise<void> {
    try {
      const { toDataURL } = await qrEncoder()
      qrDataUrl.value = await toDataURL(url, { width: 200, margin: 1, color: { dark: '#000000', light: '#ffffff' } })
    } catch (error) {
      console.error('QR generation failed:', error)
      qrDataUrl.value = ''
    }
  }

  async function start(mode: ConnectionMode, port: number, deviceSerial: string | null = null): Promise<void> {
    serverState.value = 'starting'
    activeMode.value = mode
    activePort.value = port
    try {
      const device = outputDevice.value
      await invoke('start_server', {
        port,
        mode,
        bindAddress: mode === 'usb' || isAutoBind.value ? null : selectedIp.value,
        outputDevice: device !== '' && device !== 'auto' && device !== 'default' ? device : null,
      })
      if (isMacOS) await invoke('set_blackhole_as_input').catch(() => undefined)
      if (mode === 'usb') {
        const answer = readUsbModeResult(await invoke('enable_usb_mode', { port, deviceSerial }))
        if (answer.type === 'MultipleDevices') {
          await stopQuietly()
          resetToIdle()
          adbDevices.value = answer.devices
          pendingUsbPort = port
          showDeviceSelector.value = true
          return
        }
        if (answer.type === 'NoDevices') throw noUsbDevicesText
      }
      if (mode === 'web') {
        const host = isAutoBind.value ? (networkInfo.value?.ips[0] ?? '') : selectedIp.value
        webUrl.value = webAddress(host, port)
        await drawQr(webUrl.value)
      }
      const status = await invoke('get_streaming_status').then(readStreamingStatus, () => null)
      takeOutput(status)
      if (status?.isConnected) {
        platform.value = status.platform
        markStreaming()
      } else if (serverState.value === 'starting') {
        serverState.value = 'connecting'
      }
    } catch (error) {
      const text = errorText(error)
      console.error('[Server] start failed:', text)
      await stopQuietly()
      resetToIdle()
      errorDetails.value = buildErrorDetails(t, classifyError(text), text, mode, port, selectedIp.value)
      showErrorDialog.value = true
    }
  }

  async function toggleStreaming(): Promise<void> {
    if (serverState.value === 'starting') {
      console.warn('[Server] Ignoring toggle while server startup is in progress')
      return
    }
    if (serverState.value === 'idle') {
      await start(connectionMode.value, portOf(connectionMode.value))
      return
    }
    await stopQuietly()
    resetToIdle()
    if (isMacOS) await invoke('restore_input_device').catch(() => undefined)
  }

  function applyIpSelection(address: string, automatic: boolean): void {
    isAutoBind.value = automatic
    selectedIp.value = automatic ? '0.0.0.0' : address
  }

  function selectIp(address: string, automatic: boolean): void {
    showIpMenu.value = false
    if (automatic && isAutoBind.value) return
    if (!automatic && !isAutoBind.value && address === selectedIp.value) return
    if (serverState.value === 'streaming' || serverState.value === 'connecting') {
      pendingIp = address
      pendingAutoSelect = automatic
      showIpSwitchConfirm.value = true
      return
    }
    applyIpSelection(address, automatic)
  }

  async function confirmIpSwitch(): Promise<void> {
    applyIpSelection(pendingIp, pendingAutoSelect)
    showIpSwitchConfirm.value = false
    if (serverState.value === 'streaming' || serverState.value === 'connecting') {
      await stopQuietly()
      resetToIdle()
      await start(connectionMode.value, portOf(connectionMode.value))
    }
  }

  async function selectAdbDevice(serial: string): Promise<void> {
    showDeviceSelector.value = false
    await start('usb', pendingUsbPort, serial)
  }

  function cancelDeviceSelection(): void {
    showDeviceSelector.value = false
    adbDevices.value = []
    pendingUsbPort = 0
  }

  function onDisconnected(): void {
    const was = serverState.value
    if (was !== 'streaming' && was !== 'connecting') return
    if ((activeMode.value ?? connectionMode.value) === 'usb') {
      resetToIdle()
      audio.isMuted.value = false
      void stopQuietly()
      if (was === 'streaming') notify('app.notify.usbDisconnected')
      return
    }
    serverState.value = 'connecting'
    audio.audioLevel.value = 0
    if (was === 'streaming') notify('app.notify.disconnected')
  }

  function subscribe(subscriptions: Subscriptions): Promise<void> {
    return subscriptions.add({
      'device-connected': (payload) => {
        platform.value = platformOf(payload)
        markStreaming()
      },
      'device-disconnected': onDisconnected,
      'server-stopped': () => {
        resetToIdle()
        audio.isMuted.value = false
      },
      'audio-metrics': () => {
        activity()
        lookAtOutput()
      },
      'audio-level': (payload) => {
        if (levelOf(payload) > 0) activity()
      },
      'web-client-count': (payload) => {
        const count = levelOf(payload)
        webClientCount.value = count
        if (count > 0) activity()
        else if (serverState.value === 'streaming' && (activeMode.value ?? connectionMode.value) === 'web') {
          serverState.value = 'connecting'
        }
      },
      'aec-status-changed': (payload) => {
        const status = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {}
        if (status.available === false) notify(aecNotificationKey(status.reason))
      },
      'output-device-changed': (payload) => {
        outputDevice.value = typeof payload === 'string' ? payload : ''
      },
    })
  }

  // Saved preferences: bursts of changes (typing a port) give one save.
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  async function save(): Promise<void> {
    // The settings window owns mute sync and the allowed origins: keep what it stored.
    const stored = await invoke('get_server_prefs').then(readServerPrefs, (error) => {
      console.error('Failed to load server prefs:', error)
      return null
    })
    if (stored?.muteSync !== undefined) muteSync.value = stored.muteSync
    if (stored?.webAllowedOrigins !== undefined) allowedOrigins = stored.webAllowedOrigins
    try {
      await invoke('save_server_prefs', {
        prefs: {
          port: Number(serverPort.value),
          webPort: Number(webPort.value),
          webAllowedOrigins: allowedOrigins,
          mode: connectionMode.value,
          bindAddress: isAutoBind.value ? '0.0.0.0' : selectedIp.value,
          autoBind: isAutoBind.value,
          outputDevice: outputDevice.value,
          muteSync: muteSync.value,
        },
      })
    } catch (error) {
      void tellSaveFailed('save_server_prefs', error)
      // The controls show what is stored, not what was refused.
      await loadPrefs()
    }
  }
  function scheduleSave(): void {
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void save()
    }, saveDelayMs)
  }
  watch([connectionMode, serverPort, webPort, isAutoBind, selectedIp, outputDevice, muteSync], scheduleSave)
  onScopeDispose(() => {
    if (saveTimer !== null) clearTimeout(saveTimer)
  })

  async function loadPrefs(): Promise<void> {
    let answer: unknown
    try {
      answer = await invoke('get_server_prefs')
    } catch (error) {
      console.error('Failed to load server prefs:', error)
      return
    }
    const prefs = readServerPrefs(answer)
    if (prefs === null) {
      if (answer !== null && answer !== undefined) console.error('Failed to load server prefs:', 'unexpected answer', answer)
      return
    }
    if (prefs.port) serverPort.value = prefs.port
    if (prefs.webPort) webPort.value = prefs.webPort
    allowedOrigins = prefs.webAllowedOrigins ?? []
    if (isConnectionMode(prefs.mode)) connectionMode.value = prefs.mode
    if (prefs.autoBind !== undefined) isAutoBind.value = prefs.autoBind
    if (prefs.bindAddress && prefs.bindAddress !== '0.0.0.0') selectedIp.value = prefs.bindAddress
    if (prefs.outputDevice) outputDevice.value = prefs.outputDevice
    if (prefs.muteSync !== undefined) muteSync.value = prefs.muteSync
  }

  async function mount(): Promise<void> {
    await loadPrefs()
    try {
      networkInfo.value = readNetworkInfo(await invoke('get_network_info'))
      const first = networkInfo.value?.ips[0]
      if (first && !isAutoBind.value && selectedIp.value === '0.0.0.0') selectedIp.value = first
    } catch (error) {
      console.error('Failed to get network info:', error)
    }
    try {
      networkInterfaces.value = readNetworkInterfaces(await invoke('get_network_interfaces'))
    } catch (error) {
      console.error('Failed to get network interfaces:', error)
    }
    let status: StreamingStatus | null = null
    try {
      const answer = await invoke('get_streaming_status')
      status = readStreamingStatus(answer)
      if (!status) console.error('Failed to get initial server status:', 'unexpected answer', answer)
    } catch (error) {
      console.error('Failed to get initial server status:', error)
    }
    if (status?.isServerRunning) {
      serverState.value = status.isConnected ? 'streaming' : 'connecting'
      platform.value = status.platform
      activeMode.value = connectionMode.value
      activePort.value = portOf(connectionMode.value)
      audio.isMuted.value = status.isMuted
      takeOutput(status)
    }
    if (readStoredText(storageKeys.autoStream) === 'true' && serverState.value === 'idle') await toggleStreaming()
  }

  return {
    serverState,
    connectionMode,
    serverPort,
    webPort,
    webClientCount,
    webUrl,
    qrDataUrl,
    networkInfo,
    selectedIp,
    networkInterfaces,
    isAutoBind,
    showIpMenu,
    showIpSwitchConfirm,
    showDeviceSelector,
    adbDevices,
    showErrorDialog,
    errorDetails,
    outputDevice,
    showQrDialog,
    platform,
    displayIp,
    statusDescription,
    playingInto,
    isStreaming,
    toggleStreaming,
    selectIp,
    applyIpSelection,
    confirmIpSwitch,
    cancelIpSwitch: () => (showIpSwitchConfirm.value = false),
    selectAdbDevice,
    cancelDeviceSelection,
    subscribe,
    mount,
  }
}

function readStoredText(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}
