import { describe, expect, it } from 'vitest'
import { levelOf, platformOf, readServerPrefs, readStreamingStatus, readUsbModeResult } from './records'
import { pocketWindowSize } from './usePocketSize'
import { aecNotificationKey, webAddress } from './useServerConnection'

describe('odd payloads', () => {
  const platforms: Array<[unknown, string]> = [
    [{ platform: 'ios' }, 'ios'],
    [{ platform: 'windows phone' }, 'unknown'],
    [{}, 'unknown'],
    [null, 'unknown'],
    ['android', 'android'],
  ]
  it.each(platforms)('platform of %j is %s', (payload, platform) => expect(platformOf(payload)).toBe(platform))

  const levels: Array<[unknown, number]> = [
    [42, 42],
    ['42', 0],
    [Number.NaN, 0],
    [null, 0],
  ]
  it.each(levels)('level of %j is %s', (payload, level) => expect(levelOf(payload)).toBe(level))

  it('answers of the wrong shape count as no answer', () => {
    expect(readStreamingStatus({ isServerRunning: 'yes', isConnected: false })).toBeNull()
    expect(readStreamingStatus([])).toBeNull()
    expect(readStreamingStatus({ isServerRunning: true, isConnected: false, platform: 3 })).toEqual({
      isServerRunning: true,
      isConnected: false,
      isMuted: false,
      platform: 'unknown',
      outputDevice: null,
      outputIsVirtual: false,
    })
    expect(
      readStreamingStatus({ isServerRunning: true, isConnected: false, outputDevice: 'Speakers', outputIsVirtual: false }),
    ).toMatchObject({ outputDevice: 'Speakers', outputIsVirtual: false })
    expect(readServerPrefs('saved')).toBeNull()
    expect(readServerPrefs({ port: '8554', webAllowedOrigins: ['a', 1], muteSync: false })).toEqual({
      webAllowedOrigins: ['a'],
      muteSync: false,
    })
    expect(readUsbModeResult({ type: 'MultipleDevices', devices: [{ serial: 'X' }, 'junk'] })).toEqual({
      type: 'MultipleDevices',
      devices: [{ serial: 'X', state: '', description: '' }],
    })
  })
})

describe('small rules', () => {
  const sizes: Array<[number, number, string]> = [
    [200, 40, '240x52'],
    [228, 40, '240x52'],
    [300.2, 39.5, '313x52'],
  ]
  it.each(sizes)('a %s by %s pocket bar gives a %s window', (width, height, size) => {
    const { width: w, height: h } = pocketWindowSize(width, height)
    expect(`${w}x${h}`).toBe(size)
  })

  const addresses: Array<[string, number, string]> = [
    ['192.168.1.5', 8443, 'https://192.168.1.5:8443'],
    ['fe80::1', 9443, 'https://[fe80::1]:9443'],
    ['', 8443, 'https://localhost:8443'],
  ]
  it.each(addresses)('%s on %s is %s', (host, port, url) => expect(webAddress(host, port)).toBe(url))

  it('an unknown echo canceller reason gives the general text', () => {
    expect(aecNotificationKey('reference_lost')).toBe('app.notify.aecDisabledReferenceLost')
    expect(aecNotificationKey('toString')).toBe('app.notify.aecDisabled')
    expect(aecNotificationKey(undefined)).toBe('app.notify.aecDisabled')
  })
})
