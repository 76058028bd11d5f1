// The records the main window exchanges with the back end, and readers that
// turn answers and event payloads of the wrong shape into "no answer".

export type ConnectionMode = 'wifi' | 'usb' | 'web'
export type ServerState = 'idle' | 'starting' | 'connecting' | 'streaming'
export type ClientPlatform = 'android' | 'ios' | 'web' | 'unknown'

export const connectionModes: readonly ConnectionMode[] = ['wifi', 'usb', 'web']

export function isConnectionMode(value: unknown): value is ConnectionMode {
  return value === 'wifi' || value === 'usb' || value === 'web'
}

type Json = Record<string, unknown>
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value)

export function platformOf(value: unknown): ClientPlatform {
  const text = isObject(value) ? value.platform : value
  return text === 'android' || text === 'ios' || text === 'web' ? text : 'unknown'
}

// A level that is not a number counts as silence.
export function levelOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

export interface StreamingStatus {
  isServerRunning: boolean
  isConnected: boolean
  isMuted: boolean
  platform: ClientPlatform
  // The device the phone's voice plays into; null while none is open.
  outputDevice: string | null
  // False when no virtual microphone was found and the default device plays.
  outputIsVirtual: boolean
}

export function readStreamingStatus(value: unknown): StreamingStatus | null {
  if (!isObject(value) || typeof value.isServerRunning !== 'boolean' || typeof value.isConnected !== 'boolean') {
    return null
  }
  return {
    isServerRunning: value.isServerRunning,
    isConnected: value.isConnected,
    isMuted: value.isMuted === true,
    platform: platformOf(value.platform),
    outputDevice: typeof value.outputDevice === 'string' ? value.outputDevice : null,
    outputIsVirtual: value.outputIsVirtual === true,
  }
}

export interface ServerPrefs {
  port: number
  webPort: number
  webAllowedOrigins: string[]
  mode: string
  bindAddress: string
  autoBind: boolean
  outputDevice: string
  muteSync: boolean
}

// Members of the wrong type count as absent; null means no usable answer.
export function readServerPrefs(value: unknown): Partial<ServerPrefs> | null {
  if (!isObject(value)) return null
  const prefs: Partial<ServerPrefs> = {}
  if (typeof value.port === 'number') prefs.port = value.port
  if (typeof value.webPort === 'number') prefs.webPort = value.webPort
  if (Array.isArray(value.webAllowedOrigins)) {
    prefs.webAllowedOrigins = value.webAllowedOrigins.filter((o): o is string => typeof o === 'string')
  }
  if (typeof value.mode === 'string') prefs.mode = value.mode
  if (typeof value.bindAddress === 'string') prefs.bindAddress = value.bindAddress
  if (typeof value.autoBind === 'boolean') prefs.autoBind = value.autoBind
  if (typeof value.outputDevice === 'string') prefs.outputDevice = value.outputDevice
  if (typeof value.muteSync === 'boolean') prefs.muteSync = value.muteSync
  return prefs
}

export type UsbModeResult =
  | { type: 'Success' }
  | { type: 'NoDevices' }
  | { type: 'MultipleDevices'; devices: AdbDevice[] }

export interface AdbDevice {
  serial: string
  state: string
  description: string
}

export function readUsbModeResult(value: unknown): UsbModeResult {
  if (isObject(value) && value.type === 'NoDevices') return { type: 'NoDevices' }
  if (isObject(value) && value.type === 'MultipleDevices') {
    const devices = Array.isArray(value.devices) ? value.devices.filter(isObject) : []
    return {
      type: 'MultipleDevices',
      devices: devices.map((d) => ({
        serial: String(d.serial ?? ''),
        state: String(d.state ?? ''),
        description: typeof d.description === 'string' ? d.description : '',
      })),
    }
  }
  return { type: 'Success' }
}

export interface NetworkInfo {
  ips: string[]
  port: number
}

export function readNetworkInfo(value: unknown): NetworkInfo | null {
  if (!isObject(value) || !Array.isArray(value.ips)) return null
  return { ips: value.ips.filter((ip): ip is string => typeof ip === 'string'), port: Number(value.port) || 0 }
}

export interface NetworkInterface {
  ip: string
  interface_name: string
}

export const isLoopback = (ip: string): boolean => ip.startsWith('127.') || ip === '::1'

export function readNetworkInterfaces(value: unknown): NetworkInterface[] {
  if (!Array.isArray(value)) return []
  return value
    .filter(isObject)
    .filter((entry) => typeof entry.ip === 'string')
    .map((entry) => ({ ip: entry.ip as string, interface_name: String(entry.interface_name ?? '') }))
}

export interface AudioMetrics {
  bitrate?: number
  sampleRate?: number
  latencyMs?: number | null
  networkLatencyMs?: number | null
  jitterMs?: number | null
  packetLossRate?: number | null
  bufferDurationMs?: number | null
  // Packets the voice's path dropped this session, for every reason ("dropped".total).
  droppedPackets?: number
}

export function readAudioMetrics(value: unknown): AudioMetrics | null {
  if (!isObject(value)) return null
  const metrics: AudioMetrics = {}
  for (const key of ['bitrate', 'sampleRate', 'latencyMs', 'networkLatencyMs', 'jitterMs', 'packetLossRate', 'bufferDurationMs'] as const) {
    const member = value[key]
    if (typeof member === 'number' && Number.isFinite(member)) metrics[key] = member
  }
  const dropped = isObject(value.dropped) ? value.dropped.total : undefined
  if (typeof dropped === 'number' && Number.isFinite(dropped)) metrics.droppedPackets = dropped
  return metrics
}
