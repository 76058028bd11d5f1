import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { startI18n, t } from '../../i18n'
import { useMessageBox } from '../messageBox'
import { useAudioControls } from './useAudioControls'

describe('a refused audio control', () => {
  beforeAll(() => startI18n('en'))
  afterEach(() => {
    const box = useMessageBox()
    while (box.current.value) box.answer(false)
    vi.restoreAllMocks()
    delete window.__sonvex
  })

  const cases: Array<[string, string, string, (c: ReturnType<typeof useAudioControls>) => Promise<void>, (c: ReturnType<typeof useAudioControls>) => boolean]> = [
    ['mute', 'set_mute_state', 'Mute', (c) => c.toggleMute(), (c) => c.isMuted.value],
    ['monitoring', 'set_monitoring', 'Enable Audio Monitoring', async (c) => {
      c.dontShowMonitoringWarning.value = true
      await c.toggleMonitoringEnabled()
    }, (c) => c.isMonitoringEnabled.value],
  ]
  it.each(cases)('%s snaps back and is told in the notice', async (_, command, action, act, state) => {
    const invoke = vi.fn(async (name: string) => {
      if (name === command) throw 'the output thread has ended'
      return null
    })
    window.__sonvex = { label: 'main', invoke, shell: vi.fn(), emit: vi.fn(), listen: vi.fn(() => () => {}) }
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const controls = useAudioControls()

    await act(controls)

    expect(invoke).toHaveBeenCalledWith(command, expect.anything())
    expect(state(controls)).toBe(false)
    const notice = useMessageBox().current.value
    expect(notice?.title).toBe(t('dialogs.commandFailed.title'))
    expect(notice?.message).toBe(`“${action}” could not be done:\nthe output thread has ended`)
    expect(notice?.tone).toBe('error')
  })
})
