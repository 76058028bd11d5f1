import { beforeAll, describe, expect, it } from 'vitest'
import { i18n, startI18n, t } from '../../i18n'
import { buildErrorDetails, classifyError, extractErrorTail, type ErrorType } from './errors'

beforeAll(async () => {
  await startI18n('en')
  expect(i18n.language.value).toBe('en')
})

const noUsb = 'No USB devices found. Connect an Android device with USB debugging enabled, or an iPhone or iPad.'

describe('classifyError', () => {
  const cases: Array<[string, ErrorType]> = [
    ['Connection timeout after 10s', 'NetworkTimeout'],
    ['web server bind failed on 0.0.0.0:8443: Address in use', 'PortInUse'],
    ['Audio thread could not bind the device', 'PortInUse'],
    ['connect: Connection refused', 'ConnectionRefused'],
    ['No route to host', 'NetworkUnreachable'],
    ['blocked by policy', 'FirewallBlocked'],
    ['Access denied', 'PermissionDenied'],
    ['ADB not found in PATH or common locations', 'AdbCommandFailed'],
    [noUsb, 'UsbConnectionFailed'],
    ['握手失败', 'HandshakeFailed'],
    ['Audio server port must be between 1 and 65534', 'AudioDeviceError'],
    ['udp socket closed', 'UdpPortBlocked'],
    ['something else', 'UnknownError'],
  ]
  it.each(cases)('%s → %s', (text, type) => expect(classifyError(text)).toBe(type))
})

describe('extractErrorTail', () => {
  const cases: Array<[string, string | null]> = [
    ['adb reverse failed: adb reverse tcp:8554 tcp:8554', 'adb reverse tcp:8554 tcp:8554'],
    ['命令失败：adb devices', 'adb devices'],
    ['usb: failed：adb reverse tcp:1 tcp:1', 'adb reverse tcp:1 tcp:1'],
    ['adb failed:   ', null],
    ['ADB not found in PATH or common locations', null],
  ]
  it.each(cases)('%s', (text, tail) => expect(extractErrorTail(text)).toBe(tail))
})

describe('buildErrorDetails', () => {
  const details = (text: string, mode: 'wifi' | 'usb' | 'web' = 'wifi', port: number | null = 8554, ip = '0.0.0.0') =>
    buildErrorDetails(t, classifyError(text), text, mode, port, ip)

  it('a bind error of the browser server names the start port', () => {
    const shown = details('[Web] bind 0.0.0.0:9443 failed', 'web', 9443)
    expect(shown.title).toBe('Port Already in Use')
    expect(shown.message).toContain('Port 9443 is already in use')
    expect(shown).toMatchObject({ showRetry: true, showHelp: false, helpUrl: null })
  })

  it('adb missing: the install and iPhone hints, no manual command', () => {
    const shown = details('ADB not found in PATH or common locations', 'usb')
    expect(shown.suggestions).toEqual([t('error.suggestion.checkAdbInstalled'), t('error.suggestion.connectIosOverUsb')])
    expect(shown.showHelp).toBe(true)
  })

  it('no USB devices: three suggestions and the command from the text after the colon', () => {
    expect(details(noUsb, 'usb').suggestions).toHaveLength(3)
    const withCommand = details('usb bridge failed: iproxy 8554 8554', 'usb')
    expect(withCommand.suggestions.at(-1)).toBe('Run this command on PC: iproxy 8554 8554')
  })

  it('both colons: the full-width one gives the command', () => {
    const shown = details('adb: 执行失败：adb reverse tcp:8554 tcp:8554', 'usb')
    expect(shown.suggestions.at(-1)).toBe('Manually run: adb reverse tcp:8554 tcp:8554')
  })

  it('a refused wifi start under automatic binding names 0.0.0.0; other modes the plain text', () => {
    expect(details('connection refused', 'wifi').message).toBe(
      'Connection to 0.0.0.0 was refused. Please ensure the desktop server is running and configured with the same port.',
    )
    expect(details('connection refused', 'usb').message).toBe(t('error.connectionRefused.message'))
  })

  it('UDP blocked names the port after the start port, 6001 without one', () => {
    expect(details('udp blocked?', 'wifi', 7000).type).toBe('FirewallBlocked')
    expect(details('udp receive failed', 'wifi', 7000).message).toContain('port 7001')
    expect(details('udp receive failed', 'wifi', null).message).toContain('port 6001')
  })

  it('an unknown error carries its whole text', () => {
    const shown = details('kaboom: really')
    expect(shown.message).toBe('An unknown error occurred: kaboom: really')
    expect(shown.originalMessage).toBe('kaboom: really')
    expect(shown.showHelp).toBe(true)
  })
})
