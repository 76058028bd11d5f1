// Colour tokens from one base colour: hue, saturation and lightness triples that
// the stylesheet reads as hsl(var(--name)).

export interface Hsl {
  h: number
  s: number
  l: number
}

export const presets: Readonly<Record<string, Hsl>> = {
  'theme-blue': { h: 215, s: 35, l: 55 },
  'theme-green': { h: 150, s: 30, l: 50 },
  'theme-rose': { h: 350, s: 40, l: 60 },
  'theme-purple': { h: 270, s: 30, l: 60 },
  'theme-orange': { h: 25, s: 40, l: 55 },
  'theme-amber': { h: 40, s: 40, l: 50 },
  'theme-teal': { h: 175, s: 30, l: 45 },
  'theme-cyan': { h: 190, s: 40, l: 45 },
}

export const fallbackAccent = '#5b7cfa'

export const variants = [
  'TonalSpot',
  'Neutral',
  'Vibrant',
  'Expressive',
  'Rainbow',
  'FruitSalad',
  'Monochrome',
  'Fidelity',
  'Content',
] as const
export type Variant = (typeof variants)[number]

export type ThemeMode = 'system' | 'preset' | 'custom'

// Any digit that does not read gives the blue preset.
export function hexToHsl(hex: string): Hsl {
  let digits = hex.trim().replace(/^#/, '').trim()
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join('')
  if (!/^[0-9a-fA-F]{6}$/.test(digits)) return { ...presets['theme-blue'] }
  const [r, g, b] = [0, 2, 4].map((i) => Number.parseInt(digits.slice(i, i + 2), 16) / 255)
  const max = Math.max(r, g, b)
  const min = Math.min(r, g, b)
  const l = (max + min) / 2
  let h = 0
  let s = 0
  const d = max - min
  if (d !== 0) {
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min)
    if (max === r) h = (g - b) / d + (g < b ? 6 : 0)
    else if (max === g) h = (b - r) / d + 2
    else h = (r - g) / d + 4
    h *= 60
  }
  return { h: Math.round((h + 360) % 360), s: Math.round(s * 100), l: Math.round(l * 100) }
}

export interface BaseChoice {
  themeMode: ThemeMode | string
  themeColor: string
  systemHex: string
  custom: Hsl
}

export function baseColor(choice: BaseChoice): Hsl {
  if (choice.themeMode === 'system') return hexToHsl(choice.systemHex || fallbackAccent)
  return presets[choice.themeColor] ?? choice.custom
}

interface Group {
  h: number
  s: number
}

interface Groups {
  primary: Group
  secondary: Group
  tertiary: Group
  background: Group
  neutral: Group
}

function groups(base: Hsl, variant: string): Groups {
  const { h, s } = base
  const g: Groups = {
    primary: { h, s },
    secondary: { h, s: 20 },
    tertiary: { h, s: 20 },
    background: { h, s: 15 },
    neutral: { h, s: 15 },
  }
  switch (variant) {
    case 'Neutral':
      g.primary.s = Math.max(0, s - 15)
      g.secondary.s = 10
      g.tertiary.s = 10
      g.background.s = 5
      g.neutral.s = 5
      break
    case 'Vibrant':
      g.primary.s = Math.min(100, s + 20)
      g.secondary.s = 30
      g.tertiary.s = 35
      g.background.s = 25
      g.neutral.s = 25
      break
    case 'Expressive':
      g.secondary.h = (h + 45) % 360
      g.tertiary.h = (h + 90) % 360
      g.neutral.s = 20
      break
    case 'Rainbow':
      g.secondary.h = (h + 120) % 360
      g.tertiary.h = (h + 240) % 360
      g.secondary.s = 35
      g.tertiary.s = 35
      break
    case 'FruitSalad':
      g.secondary.h = (h + 60) % 360
      g.tertiary.h = (h + 150) % 360
      g.primary.s = Math.min(100, s + 10)
      g.secondary.s = 30
      g.tertiary.s = 30
      break
    case 'Monochrome':
      for (const group of Object.values(g)) group.s = 0
      break
    case 'Fidelity':
      g.secondary.s = Math.max(0, s - 10)
      g.tertiary.s = Math.max(0, s - 15)
      g.neutral.s = Math.max(0, s - 20)
      g.background.s = Math.max(0, s - 25)
      break
    case 'Content':
      g.secondary.s = Math.max(0, s - 5)
      g.tertiary.s = Math.max(0, s - 10)
      g.neutral.s = Math.max(0, s - 15)
      g.background.s = Math.max(0, s - 20)
      break
  }
  return g
}

type GroupName = keyof Groups | 'error'
// Token, group, light lightness, dark lightness (null: from the base lightness).
const tokenTable: ReadonlyArray<readonly [string, GroupName, number | null, number | null]> = [
  ['--background', 'background', 96, 8],
  ['--foreground', 'neutral', 25, 85],
  ['--surface', 'neutral', 98, 10],
  ['--on-surface', 'neutral', 25, 85],
  ['--surface-bright', 'neutral', 98, 14],
  ['--surface-container', 'neutral', 92, 16],
  ['--surface-container-low', 'neutral', 94, 12],
  ['--surface-variant', 'neutral', 88, 22],
  ['--on-surface-variant', 'neutral', 45, 60],
  ['--outline', 'neutral', 80, 20],
  ['--border', 'neutral', 80, 20],
  ['--primary', 'primary', null, null],
  ['--on-primary', 'primary', 92, 20],
  ['--primary-container', 'primary', 85, 25],
  ['--on-primary-container', 'primary', 25, 85],
  ['--secondary', 'secondary', 90, 16],
  ['--on-secondary', 'secondary', 25, 85],
  ['--secondary-container', 'secondary', 90, 16],
  ['--on-secondary-container', 'secondary', 25, 85],
  ['--tertiary', 'tertiary', 90, 16],
  ['--on-tertiary', 'tertiary', 25, 85],
  ['--error', 'error', 55, 65],
  ['--on-error', 'error', 92, 20],
]

export type Tokens = Record<string, string>

export function tokens(base: Hsl, variant: string, dark: boolean): Tokens {
  const g = groups(base, variant)
  const out: Tokens = {}
  for (const [name, groupName, light, darkL] of tokenTable) {
    const group = groupName === 'error' ? { h: 0, s: 40 } : g[groupName]
    let l = dark ? darkL : light
    if (l === null) l = dark ? Math.min(base.l + 10, 80) : base.l
    out[name] = `${group.h} ${group.s}% ${l}%`
  }
  return out
}

export function tokenRules(base: Hsl, variant: string): string {
  const block = (dark: boolean) =>
    Object.entries(tokens(base, variant, dark))
      .map(([name, value]) => `  ${name}: ${value};`)
      .join('\n')
  return `:root, :root[class] {\n${block(false)}\n}\n:root.dark, html.dark[class] {\n${block(true)}\n}\n`
}
