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

// The ring draws at most once per level that moves it visibly, never between levels: each
// frame of it costs a repaint, which software rendering pays in full, so it takes each
// level as it comes instead of easing towards it frame by frame. Half a level (0.005 of
// the circle, about 2 px on the 13rem ring) is the smallest step it draws.
export const ringQuantum = 0.005
// And at most five draws a second: a level that comes sooner waits for the rest of the
// interval (the newest one is drawn then), so the ring still ends on the last level.
export const ringMinIntervalMs = 200

// The value to draw for a target; null when it would draw what is shown.
export function ringStep(shown: number, target: number): number | null {
  const next = Math.round(target / ringQuantum) * ringQuantum
  const rounded = Math.round(next * 1000) / 1000
  return rounded === shown ? null : rounded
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
