import { afterEach, describe, expect, it, vi } from 'vitest'
import { useMainWindow } from './useMainWindow'

afterEach(() => {
  vi.restoreAllMocks()
  delete window.__sonvex
})

const none = async () => undefined

// Closing to the tray hides the window only when a tray host shows the icon; without
// one the window is minimised, since nothing could bring a hidden window back.
describe('hiding the main window', () => {
  it.each([
    [true, 'hide_main_window', true],
    [false, 'minimize_main_window', false],
  ])('with a tray host %s it asks for %s', async (tray, command, hidden) => {
    const invoke = vi.fn(async (_name: string, _args?: unknown) => null)
    const shell = vi.fn(async (name: string) => (name === 'tray_is_available' ? tray : null))
    window.__sonvex = { label: 'main', invoke, shell, emit: vi.fn(), listen: vi.fn(() => () => {}) }
    const win = useMainWindow({ exit: none, enter: none, prepare: none })
    await win.launch()
    expect(win.trayAvailable.value).toBe(tray)
    invoke.mockClear()
    await win.handleCloseSelect({ action: 'hide', remember: false })
    expect(invoke.mock.calls.map((call) => call[0])).toEqual([command])
    expect(win.isHidden.value).toBe(hidden)
  })

  it('a launch that should start hidden minimises instead when there is no tray', async () => {
    localStorage.setItem('sonvex_start_minimized', 'true')
    const invoke = vi.fn(async (_name: string, _args?: unknown) => null)
    const shell = vi.fn(async (name: string) => (name === 'tray_is_available' ? false : null))
    window.__sonvex = { label: 'main', invoke, shell, emit: vi.fn(), listen: vi.fn(() => () => {}) }
    const win = useMainWindow({ exit: none, enter: none, prepare: none })
    await win.launch()
    expect(invoke.mock.calls.map((call) => call[0])).toEqual(['show_main_window', 'minimize_main_window'])
    localStorage.clear()
  })
})
