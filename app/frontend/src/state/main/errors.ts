import { endpoints } from '../../endpoints'
import type { Params } from '../../i18n'
import type { ConnectionMode } from './records'

export type ErrorType =
  | 'NetworkTimeout'
  | 'PortInUse'
  | 'ConnectionRefused'
  | 'NetworkUnreachable'
  | 'FirewallBlocked'
  | 'PermissionDenied'
  | 'AdbCommandFailed'
  | 'UsbConnectionFailed'
  | 'HandshakeFailed'
  | 'AudioDeviceError'
  | 'UdpPortBlocked'
  | 'UnknownError'

// First match wins, so the order matters: "bind" beats "audio" in a web-server error.
const rows: Array<[ErrorType, string[]]> = [
  ['NetworkTimeout', ['timeout']],
  ['PortInUse', ['bind', 'port is already in use', 'address already in use']],
  ['ConnectionRefused', ['connection refused', 'refused']],
  ['NetworkUnreachable', ['unreachable', 'no route to host', 'network is unreachable']],
  ['FirewallBlocked', ['firewall', 'blocked']],
  ['PermissionDenied', ['permission', 'access denied', 'privilege']],
  ['AdbCommandFailed', ['adb']],
  ['UsbConnectionFailed', ['usb']],
  ['HandshakeFailed', ['handshake', '握手']],
  ['AudioDeviceError', ['audio']],
  ['UdpPortBlocked', ['udp']],
]

export function classifyError(text: string): ErrorType {
  const lower = text.toLowerCase()
  return rows.find(([, needles]) => needles.some((needle) => lower.includes(needle)))?.[0] ?? 'UnknownError'
}

function tailAfter(text: string, colon: string): string | null {
  const at = text.indexOf(colon)
  if (at < 0) return null
  const tail = text.slice(at + colon.length).trim()
  return tail === '' ? null : tail
}

// The command an error text ends with, as in "adb reverse failed: adb reverse tcp:8554 tcp:8554".
export function extractErrorTail(text: string): string | null {
  return tailAfter(text, '：') ?? tailAfter(text, ':')
}

export interface ErrorDetails {
  type: ErrorType
  originalMessage: string
  title: string
  message: string
  suggestions: string[]
  showRetry: boolean
  showHelp: boolean
  helpUrl: string | null
}

type Translate = (key: string, params?: Params) => string

const names: Record<ErrorType, string> = {
  NetworkTimeout: 'networkTimeout',
  PortInUse: 'portInUse',
  ConnectionRefused: 'connectionRefused',
  NetworkUnreachable: 'networkUnreachable',
  FirewallBlocked: 'firewallBlocked',
  PermissionDenied: 'permissionDenied',
  UsbConnectionFailed: 'usbConnectionFailed',
  AdbCommandFailed: 'adbCommandFailed',
  HandshakeFailed: 'handshakeFailed',
  AudioDeviceError: 'audioDevice',
  UdpPortBlocked: 'udpPortBlocked',
  UnknownError: 'unknown',
}

export function buildErrorDetails(
  t: Translate,
  type: ErrorType,
  text: string,
  mode: ConnectionMode | null,
  port: number | null,
  selectedIp: string | null,
): ErrorDetails {
  const name = names[type]
  const suggestion = (key: string, params?: Params) => t(`error.suggestion.${key}`, params)
  const tail = extractErrorTail(text)
  let messageKey = `error.${name}.message`
  let params: Params | undefined
  let suggestions: string[]
  let helpUrl: string | null = null
  switch (type) {
    case 'NetworkTimeout':
      suggestions = ['checkNetwork', 'checkTargetRunning', 'tryDifferentPort'].map((k) => suggestion(k))
      break
    case 'PortInUse':
      params = { port: port ?? 8554 }
      suggestions = ['changePort', 'checkOtherApps'].map((k) => suggestion(k))
      break
    case 'ConnectionRefused':
      if (mode === 'wifi') {
        messageKey = 'error.connectionRefused.wifiMessage'
        params = { ip: selectedIp ?? '' }
      }
      suggestions = ['checkServerRunning', 'checkServerConfig'].map((k) => suggestion(k))
      break
    case 'NetworkUnreachable':
      params = { ip: selectedIp ?? '' }
      suggestions = ['checkNetworkConnection', 'verifyIpAddress', 'checkWifiConnected'].map((k) => suggestion(k))
      break
    case 'FirewallBlocked':
      params = { port: port ?? 8554 }
      suggestions = ['addFirewallRule', 'runAsAdmin'].map((k) => suggestion(k))
      helpUrl = endpoints.faq
      break
    case 'PermissionDenied':
      suggestions = ['runAsAdmin', 'checkAntivirus'].map((k) => suggestion(k))
      break
    case 'UsbConnectionFailed':
      suggestions = ['checkUsbCable', 'enableUsbDebugging', 'connectIosOverUsb'].map((k) => suggestion(k))
      if (tail) suggestions.push(suggestion('runAdbCommand', { cmd: tail }))
      helpUrl = endpoints.faq
      break
    case 'AdbCommandFailed':
      suggestions = [suggestion('checkAdbInstalled')]
      if (text.toLowerCase().includes('not found')) suggestions.push(suggestion('connectIosOverUsb'))
      if (tail) suggestions.push(suggestion('runAdbManually', { cmd: tail }))
      helpUrl = endpoints.quickStart
      break
    case 'HandshakeFailed':
      suggestions = ['versionMatch', 'restartApp'].map((k) => suggestion(k))
      break
    case 'AudioDeviceError':
      suggestions = ['checkAudioDevice', 'restartApp'].map((k) => suggestion(k))
      break
    case 'UdpPortBlocked':
      params = { port: port === null ? 6001 : port + 1 }
      suggestions = ['addFirewallRule', 'runAsAdmin'].map((k) => suggestion(k))
      helpUrl = endpoints.faq
      break
    case 'UnknownError':
      params = { error: text }
      suggestions = ['restartApp', 'checkLogs'].map((k) => suggestion(k))
      helpUrl = endpoints.faq
      break
  }
  return {
    type,
    originalMessage: text,
    title: t(`error.${name}.title`),
    message: t(messageKey, params),
    suggestions,
    showRetry: true,
    showHelp: helpUrl !== null,
    helpUrl,
  }
}
