import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { startI18n } from '../i18n'
import { useMessageBox } from './messageBox'
import { fromStoredText, useStoredRef, type StoredValue } from './useStoredRef'

afterEach(() => localStorage.clear())

describe('stored text forms', () => {
  const cases: Array<[string, string | null, StoredValue, StoredValue]> = [
    ['true reads as true', 'true', false, true],
    ['any other text is false', 'yes', true, false],
    ['a number parses as float', '8554.5', 0, 8554.5],
    ['a number with trailing text parses its start', '16000px', 0, 16000],
    ['a number that does not parse keeps the default', 'abc', 8554, 8554],
    ['an empty number keeps the default', '', 8443, 8443],
    ['a string is taken as it is', ' wifi ', 'usb', ' wifi '],
    ['a null default takes the text', 'hide', null, 'hide'],
    ['an absent key gives the default', null, 'wifi', 'wifi'],
  ]
  it.each(cases)('%s', (_name, text, fallback, expected) => {
    expect(fromStoredText(text, fallback)).toBe(expected)
  })
})

function scoped<T>(make: () => T): [T, () => void] {
  const scope = effectScope()
  const value = scope.run(make)!
  return [value, () => scope.stop()]
}

describe('useStoredRef', () => {
  beforeAll(() => startI18n('en'))

  it('a value the storage refuses snaps back and is told', () => {
    const [notifications, stop] = scoped(() => useStoredRef<boolean>('sonvex_notifications', true))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('the quota is used up', 'QuotaExceededError')
    })
    notifications.value = false
    setItem.mockRestore()
    expect(notifications.value).toBe(true)
    expect(localStorage.getItem('sonvex_notifications')).toBe('true')
    const box = useMessageBox()
    expect(box.current.value?.tone).toBe('error')
    expect(box.current.value?.message).toContain('the quota is used up')
    box.answer(false)
    vi.restoreAllMocks()
    stop()
  })

  it('writes the default of an absent key and reads a stored one', () => {
    localStorage.setItem('sonvex_webPort', '9000')
    const [[port, web], stop] = scoped(() => [useStoredRef('sonvex_serverPort', 8554), useStoredRef('sonvex_webPort', 8443)])
    expect(localStorage.getItem('sonvex_serverPort')).toBe('8554')
    expect([port.value, web.value]).toEqual([8554, 9000])
    stop()
  })

  it('leaves an absent key with a null default absent, and a null value removes the key', () => {
    const [action, stop] = scoped(() => useStoredRef<string | null>('sonvex_remember_close_action', null))
    expect(localStorage.getItem('sonvex_remember_close_action')).toBeNull()
    action.value = 'hide'
    expect(localStorage.getItem('sonvex_remember_close_action')).toBe('hide')
    action.value = null
    expect(localStorage.getItem('sonvex_remember_close_action')).toBeNull()
    stop()
  })

  it('tells other values of the same key in this window', async () => {
    const [[a, b], stop] = scoped(() => [useStoredRef<boolean>('sonvex_pocket_mode', false), useStoredRef<boolean>('sonvex_pocket_mode', false)])
    a.value = true
    await nextTick()
    expect(localStorage.getItem('sonvex_pocket_mode')).toBe('true')
    expect(b.value).toBe(true)
    stop()
  })

  it("follows another window's writes without writing back", () => {
    const [mode, stop] = scoped(() => useStoredRef('sonvex_connectionMode', 'wifi'))
    localStorage.setItem('sonvex_connectionMode', 'usb')
    window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_connectionMode', newValue: 'usb' }))
    expect(mode.value).toBe('usb')
    localStorage.removeItem('sonvex_connectionMode')
    window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_connectionMode', newValue: null }))
    expect(mode.value).toBe('wifi')
    expect(localStorage.getItem('sonvex_connectionMode')).toBeNull()
    stop()
  })

  it('stops following once its scope ends', () => {
    const [port, stop] = scoped(() => useStoredRef('sonvex_serverPort', 8554))
    stop()
    window.dispatchEvent(new StorageEvent('storage', { key: 'sonvex_serverPort', newValue: '1' }))
    expect(port.value).toBe(8554)
  })
})
