import { describe, expect, it } from 'vitest'
import { appendLatency, formatSpecs, ringCircumference, ringGeometry, ringStep, ringTarget, trendScale } from './monitoring'
import { releaseNotesFor, releaseNotesTable, vbCableDevice } from './releaseNotes'
import { popKeyframes, springProgress } from './springPop'

describe('level ring', () => {
  const cases: Array<[number, number, boolean]> = [
    [150, 0, true],
    [-5, ringCircumference, false],
    [50, ringCircumference / 2, true],
    [4, ringCircumference * 0.96, false],
  ]
  it.each(cases)('level %s: dash offset %s, dot %s', (level, offset, dot) => {
    const geometry = ringGeometry(ringTarget(level))
    expect(geometry.dashOffset).toBeCloseTo(offset, 6)
    expect(geometry.dot !== null).toBe(dot)
  })

  it('takes each level as it comes, in half-level steps, and draws nothing for less', () => {
    const cases: Array<[number, number, number | null]> = [
      [0, 1, 1],
      [0, 0.5021, 0.5],
      [0.5, 0.5021, null],
      [0.5, 0.4976, null],
      [0.5, 0.5026, 0.505],
      [0.2, 0, 0],
    ]
    for (const [shown, target, next] of cases) expect(ringStep(shown, target)).toBe(next)
  })
})

describe('latency trend', () => {
  it('keeps a scale of at least 100 ms, and a spike until it leaves the history', () => {
    let history = [20, 30, 40]
    expect(trendScale(history)).toBe(100)
    history = appendLatency(history, 250)
    expect(trendScale(history)).toBe(250)
    for (let i = 0; i < 29; i++) history = appendLatency(history, 30)
    expect(history).toHaveLength(30)
    expect(trendScale(history)).toBe(250)
    history = appendLatency(history, 30)
    expect(trendScale(history)).toBe(100)
  })
})

describe('stream figures', () => {
  it('shows the bitrate in kbps and dashes for absent or zero values', () => {
    expect(formatSpecs({ bitrate: 64000, sampleRate: 48000, latencyMs: 0 })).toEqual({
      sampleRate: '48000 Hz',
      bitrate: '64 kbps',
      totalLatency: '--',
      buffer: '--',
    })
  })

  it.each([
    [24567, '25 kbps'],
    [24400, '24 kbps'],
    [500, '1 kbps'],
  ])('a bitrate of %i bits/s always shows whole kbps: %s', (bitrate, shown) => {
    expect(formatSpecs({ bitrate, sampleRate: 48000, latencyMs: 0 }).bitrate).toBe(shown)
  })
})

describe('release notes', () => {
  it('has every language with every field, English for the rest', () => {
    const fields = Object.keys(releaseNotesTable.en)
    for (const notes of Object.values(releaseNotesTable)) expect(Object.keys(notes).sort()).toEqual([...fields].sort())
    expect(Object.keys(releaseNotesTable).sort()).toEqual(['cat', 'en', 'lzh', 'zh', 'zh-hk', 'zh-ss', 'zh-tw'])
    expect(releaseNotesFor('fr').title).toBe("What's New in Sonvex")
  })

  const devices: Array<[string[], string | null]> = [
    [['Speakers', 'CABLE Input (VB-Audio Virtual Cable)'], 'CABLE Input (VB-Audio Virtual Cable)'],
    [['vb-audio hi-fi cable'], 'vb-audio hi-fi cable'],
    [['Input cable'], null],
    [['Speakers', 'Steam Streaming Microphone'], null],
  ]
  it.each(devices)('keeping VB-CABLE among %j takes %s', (names, expected) => expect(vbCableDevice(names)).toBe(expected))
})

describe('spring pop', () => {
  it('starts at rest, overshoots and settles on its end', () => {
    expect(springProgress(0)).toBe(0)
    const samples = Array.from({ length: 200 }, (_, i) => springProgress(i / 100))
    expect(Math.max(...samples)).toBeGreaterThan(1)
    expect(springProgress(3)).toBeCloseTo(1, 3)
    const frames = popKeyframes()
    expect(frames[0]).toEqual({ transform: 'scale(1.0000)' })
    expect(frames.at(-1)).toEqual({ transform: 'scale(1)' })
    const scales = frames.map((frame) => Number(/scale\(([\d.]+)\)/.exec(String(frame.transform))![1]))
    expect(Math.min(...scales)).toBeCloseTo(0.9, 1)
  })
})
