import type { AudioMetrics } from '../../state/main/records'

// Level ring: a circle of radius 35 in a 100 by 100 box, 0 at the top.
export const ringCircumference = 219.9

export interface RingGeometry {
  dashOffset: number
  dot: { x: number; y: number } | null
}

export function ringTarget(level: number): number {
  const clamped = Math.min(100, Math.max(0, Number.isFinite(level) ? level : 0))
  return clamped / 100
}

export function ringGeometry(value: number): RingGeometry {
  const angle = 2 * Math.PI * value
  return {
    dashOffset: ringCircumference * (1 - value),
    dot: value > 0.05 ? { x: 50 + 35 * Math.cos(angle), y: 50 + 35 * Math.sin(angle) } : null,
  }
}

// The ring moves at the rate levels arrive (one every 60 ms) instead of every frame, and
// rests once the rest of the way would not show: 0.002 of the circle is under a pixel on
// the 13rem ring. Values are kept to thousandths, so a step that shows nothing new writes
// nothing.
export const ringIntervalMs = 60
export const ringRest = 0.002

// One step of the shown value; null when it is within rest of the target. The easing
// matches 12 % of the remaining way per 60 Hz frame over the interval.
export function ringStep(shown: number, target: number): number | null {
  if (Math.abs(target - shown) <= ringRest) return null
  const eased = shown + (target - shown) * (1 - 0.88 ** (ringIntervalMs / (1000 / 60)))
  const next = Math.round(eased * 1000) / 1000
  return next === shown || Math.abs(target - next) <= ringRest ? target : next
}

export const trendLength = 30
export const waveformLength = 33

export function appendLatency(history: number[], latency: number): number[] {
  const next = [...history, latency]
  return next.length > trendLength ? next.slice(next.length - trendLength) : next
}

// The scale never drops below 100 ms.
export function trendScale(history: number[]): number {
  return Math.max(100, ...history)
}

export function trendPoints(history: number[]): string {
  const scale = trendScale(history)
  return history
    .map((value, i) => `${((i / (trendLength - 1)) * 100).toFixed(2)},${(100 - (value / scale) * 100).toFixed(2)}`)
    .join(' ')
}

export function waveformBar(i: number, value: number): { x: number; y: number; height: number } {
  return { x: (100 / waveformLength) * i, y: 50 - value * 0.4, height: Math.max(value * 0.8, 1) }
}

const present = (value: number | null | undefined): value is number => typeof value === 'number' && value !== 0

export function formatSpecs(metrics: AudioMetrics | null): {
  sampleRate: string
  bitrate: string
  totalLatency: string
  buffer: string
} {
  return {
    sampleRate: present(metrics?.sampleRate) ? `${metrics.sampleRate} Hz` : '--',
    // Whole kbps: the figure keeps its width from one run to the next.
    bitrate: present(metrics?.bitrate) ? `${Math.round(metrics.bitrate / 1000)} kbps` : '--',
    totalLatency: present(metrics?.latencyMs) ? `${metrics.latencyMs} ms` : '--',
    buffer: present(metrics?.bufferDurationMs) ? `${metrics.bufferDurationMs} ms` : '--',
  }
}

export function formatFigure(value: number | null | undefined, decimals: number | null): string {
  if (typeof value !== 'number') return '--'
  return decimals === null ? String(value) : value.toFixed(decimals)
}
