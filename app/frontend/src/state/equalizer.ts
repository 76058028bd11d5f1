export const bandFrequencies = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const

export function bandLabel(hz: number): string {
  return hz >= 1000 ? `${hz / 1000}k` : String(hz)
}

export const gainLimitDb = 15

export const equalizerPresets = [
  { id: 'Normal', key: 'presetNormal', gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  { id: 'BrightVocal', key: 'presetBrightVocal', gains: [-2, -1, 0, 1, 2, 3, 4, 4, 3, 2] },
  { id: 'DeepVoice', key: 'presetDeepVoice', gains: [3, 4, 4, 3, 1, 0, -1, -2, -2, -1] },
  { id: 'Podcast', key: 'presetPodcast', gains: [2, 3, 2, 0, -1, -1, 1, 2, 3, 2] },
  { id: 'VocalClarity', key: 'presetVocalClarity', gains: [-1, -1, 0, 1, 2, 3, 4, 3, 2, 1] },
  { id: 'WarmVocal', key: 'presetWarmVocal', gains: [1, 2, 3, 2, 1, 0, -1, -1, 0, 1] },
] as const

// The preset whose gains the bands hold (within the sliders' step), or null.
export function presetOf(gains: readonly number[]): string | null {
  const match = equalizerPresets.find((preset) => preset.gains.every((gain, i) => Math.abs((gains[i] ?? NaN) - gain) < 0.05))
  return match?.id ?? null
}

// The curve over the bands in a 100 × 100 box: one cubic segment per pair of
// neighbours, both control points at the pair's middle x.
export function curvePath(gains: readonly number[]): string {
  const points = gains.map((gain, i) => [(i + 0.5) * 10, 50 - (gain / gainLimitDb) * 50] as const)
  if (points.length === 0) return ''
  const [x0, y0] = points[0]
  let path = `M ${x0} ${y0}`
  for (let i = 1; i < points.length; i++) {
    const [xa, ya] = points[i - 1]
    const [xb, yb] = points[i]
    const mid = (xa + xb) / 2
    path += ` C ${mid} ${ya}, ${mid} ${yb}, ${xb} ${yb}`
  }
  return path
}

// Formats a gain with one decimal and a "+" before positive values.
export function signedDb(value: number, digits = 1): string {
  const text = value.toFixed(digits)
  return value > 0 ? `+${text}` : text
}
