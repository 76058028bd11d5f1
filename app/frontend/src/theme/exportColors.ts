// Colours handed to the terminal program: the tokens the page computes, as hex.

// CSS Color 4's HSL to RGB, each channel rounded to the nearest of 0–255.
export function hslToHex(h: number, s: number, l: number): string {
  const hue = ((h % 360) + 360) % 360
  const sat = s / 100
  const light = l / 100
  const channel = (n: number) => {
    const k = (n + hue / 30) % 12
    const a = sat * Math.min(light, 1 - light)
    const value = light - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))
    return Math.round(Math.min(1, Math.max(0, value)) * 255)
  }
  return '#' + [channel(0), channel(8), channel(4)].map((c) => c.toString(16).padStart(2, '0')).join('')
}

// The first three numbers of a token's value, or the fallback.
export function tokenToHex(value: string, fallback: string): string {
  const numbers = value.match(/-?\d*\.?\d+/g)
  if (!numbers || numbers.length < 3) return fallback
  const [h, s, l] = numbers.slice(0, 3).map(Number)
  if (![h, s, l].every(Number.isFinite)) return fallback
  return hslToHex(h, s, l)
}

export const exportedTokens = [
  ['primary', '--primary', '#8d8768'],
  ['secondary', '--secondary', '#8d8768'],
  ['tertiary', '--tertiary', '#8d8768'],
  ['surface', '--surface', '#1e1d1a'],
  ['surfaceVariant', '--surface-variant', '#2a2824'],
  ['onSurface', '--on-surface', '#e7e6e4'],
  ['error', '--error', '#d17a7a'],
] as const

export function themeColors(read: (token: string) => string): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [field, token, fallback] of exportedTokens) out[field] = tokenToHex(read(token), fallback)
  return out
}
