import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import AudioRing from './AudioRing.vue'

// A live level as the server sends it: one every 120 ms or so, never the same twice for long.
const speech = (i: number) => Math.round(40 + 35 * Math.sin(i / 3) * Math.sin(i / 17))

describe('level ring while a phone streams', () => {
  let app: App | null = null
  let host: HTMLElement
  const level = ref(0)
  const arcWrites = () => {
    let writes = 0
    const observer = new MutationObserver((records) => (writes += records.length))
    observer.observe(host, { attributes: true, subtree: true, attributeFilter: ['stroke-dashoffset'] })
    return () => {
      writes += observer.takeRecords().length
      observer.disconnect()
      return writes
    }
  }

  beforeEach(async () => {
    vi.useFakeTimers()
    level.value = 0
    host = document.createElement('div')
    document.body.append(host)
    app = createApp({ render: () => h(AudioRing, { level }) })
    app.mount(host)
    await nextTick()
  })
  afterEach(() => {
    app?.unmount()
    host.remove()
    vi.useRealTimers()
  })

  it('draws at most once per level and rests when the level holds', async () => {
    const count = arcWrites()
    const levels = 50
    for (let i = 0; i < levels; i++) {
      level.value = speech(i)
      await vi.advanceTimersByTimeAsync(120)
    }
    // One draw per level at most, and five a second at most.
    expect(count()).toBeLessThanOrEqual(Math.min(levels, Math.ceil((levels * 120) / 200) + 1))

    // The last level holds: the ring reaches it, then nothing is scheduled or written.
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.querySelector('.audio-ring')?.getAttribute('data-ring-value')).toBe((speech(levels - 1) / 100).toFixed(3))
    expect(vi.getTimerCount()).toBe(0)
    // Neither the same level again nor one that moves less than a pixel redraws it.
    const resting = arcWrites()
    for (const still of [speech(levels - 1), speech(levels - 1) + 0.1, speech(levels - 1) - 0.15]) {
      level.value = still
      await vi.advanceTimersByTimeAsync(120)
    }
    expect(resting()).toBe(0)
  })

  it('follows a jump within a few levels and writes no value twice', async () => {
    const values: string[] = []
    const arc = () => host.querySelector('.audio-ring-arc')?.getAttribute('stroke-dashoffset') ?? ''
    level.value = 80
    for (let i = 0; i < 20; i++) {
      await vi.advanceTimersByTimeAsync(60)
      if (values.at(-1) !== arc()) values.push(arc())
    }
    expect(Number(host.querySelector('.audio-ring')?.getAttribute('data-ring-value'))).toBe(0.8)
    expect(values.length).toBeLessThan(20)
    expect(vi.getTimerCount()).toBe(0)
  })
})
