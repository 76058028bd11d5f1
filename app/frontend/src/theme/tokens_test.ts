import { describe, expect, it } from 'vitest'
import { baseColor, hexToHsl, tokens, type Hsl } from './tokens'
import { hslToHex, themeColors, tokenToHex } from './exportColors'

const blue: Hsl = { h: 215, s: 35, l: 55 }

describe('base colour', () => {
  const custom: Hsl = { h: 10, s: 20, l: 30 }
  const cases: Array<[string, string, string, string, Hsl]> = [
    ['preset mode with theme-custom takes the custom colour', 'preset', 'theme-custom', '', custom],
    ['custom mode with a preset name takes the preset', 'custom', 'theme-teal', '', { h: 175, s: 30, l: 45 }],
    ['system mode takes the accent', 'system', 'theme-blue', '#5b7cfa', { h: 228, s: 94, l: 67 }],
    ['system mode without an accent takes the fallback', 'system', 'theme-blue', '', { h: 228, s: 94, l: 67 }],
    ['a short accent is doubled', 'system', '', '0af', hexToHsl('00aaff')],
    ['an accent with a bad digit gives blue', 'system', '', '#5b7cfg', blue],
    ['an accent of the wrong length gives blue', 'system', '', '#5b7c', blue],
  ]
  it.each(cases)('%s', (_name, themeMode, themeColor, systemHex, expected) => {
    expect(baseColor({ themeMode, themeColor, systemHex, custom })).toEqual(expected)
  })

  it('reads blanks and a leading # around the digits', () => {
    expect(hexToHsl('  #00AAFF ')).toEqual({ h: 200, s: 100, l: 50 })
  })
})

describe('tokens', () => {
  it('gives the blue preset its primary in light and dark', () => {
    expect(tokens(blue, 'TonalSpot', false)['--primary']).toBe('215 35% 55%')
    expect(tokens(blue, 'TonalSpot', true)['--primary']).toBe('215 35% 65%')
    expect(tokens({ ...blue, l: 75 }, 'TonalSpot', true)['--primary']).toBe('215 35% 80%')
  })

  it('gives Monochrome no saturation except in the error colours', () => {
    for (const dark of [false, true]) {
      for (const [name, value] of Object.entries(tokens(blue, 'Monochrome', dark))) {
        const saturation = value.split(' ')[1]
        expect(saturation, name).toBe(name === '--error' || name === '--on-error' ? '40%' : '0%')
      }
    }
  })

  const variantCases: Array<[string, string, string]> = [
    ['Neutral', '--primary', '215 20% 55%'],
    ['Vibrant', '--tertiary', '215 35% 90%'],
    ['Expressive', '--tertiary', '305 20% 90%'],
    ['Rainbow', '--secondary', '335 35% 90%'],
    ['FruitSalad', '--primary', '215 45% 55%'],
    ['Fidelity', '--background', '215 10% 96%'],
    ['Content', '--surface', '215 20% 98%'],
  ]
  it.each(variantCases)('%s sets %s to %s', (variant, token, value) => {
    expect(tokens(blue, variant, false)[token]).toBe(value)
  })
})

describe('exported colours', () => {
  const cases: Array<[number, number, number, string]> = [
    [215, 35, 55, '#6486b4'],
    [0, 0, 0, '#000000'],
    [0, 0, 100, '#ffffff'],
    [120, 100, 25, '#008000'],
    [228, 94, 67, '#5c7bfa'],
    [-145, 35, 55, '#6486b4'],
  ]
  it.each(cases)('hsl(%s, %s, %s) is %s', (h, s, l, hex) => {
    expect(hslToHex(h, s, l)).toBe(hex)
  })

  it('takes the fallback for a value without three numbers', () => {
    expect(tokenToHex(' 215 35% 55%', '#000000')).toBe('#6486b4')
    expect(themeColors(() => '')).toEqual({
      primary: '#8d8768',
      secondary: '#8d8768',
      tertiary: '#8d8768',
      surface: '#1e1d1a',
      surfaceVariant: '#2a2824',
      onSurface: '#e7e6e4',
      error: '#d17a7a',
    })
  })
})
