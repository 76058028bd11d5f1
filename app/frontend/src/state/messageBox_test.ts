import { describe, expect, it } from 'vitest'
import { askConfirm, showNotice, showNoticeOnce, useMessageBox } from './messageBox'

const texts = { title: 'T', message: 'M', confirmLabel: 'OK', cancelLabel: 'Cancel' }

describe('message boxes', () => {
  it('shows one box at a time in order; a question is true only when confirmed, a notice just ends', async () => {
    const box = useMessageBox()
    const first = askConfirm({ ...texts, title: 'first' })
    const second = askConfirm({ ...texts, title: 'second' })
    const notice = showNotice({ ...texts, title: 'notice' })
    expect(box.current.value?.title).toBe('first')
    box.answer(false)
    expect(await first).toBe(false)
    expect(box.current.value?.title).toBe('second')
    box.answer(true)
    expect(await second).toBe(true)
    expect(box.current.value?.kind).toBe('notice')
    box.answer(false)
    await expect(notice).resolves.toBeUndefined()
    expect(box.current.value).toBeNull()
    box.answer(true)
  })

  it('queues a notice once while the same one is still open, and again once it was closed', async () => {
    const box = useMessageBox()
    const failed = { ...texts, title: 'failed' }
    const first = showNoticeOnce(failed)
    const again = showNoticeOnce(failed)
    const other = showNoticeOnce({ ...failed, message: 'other' })
    await expect(again).resolves.toBeUndefined()
    expect(box.current.value?.message).toBe('M')
    box.answer(true)
    await first
    expect(box.current.value?.message).toBe('other')
    box.answer(true)
    await other
    const later = showNoticeOnce(failed)
    expect(box.current.value?.title).toBe('failed')
    box.answer(true)
    await later
    expect(box.current.value).toBeNull()
  })
})
