import { describe, expect, it } from 'vitest'
import { bandFrequencies, bandLabel, curvePath } from './equalizer'

describe('curvePath', () => {
  const cases: Array<[string, number[], string]> = [
    ['no points give an empty path', [], ''],
    ['one point gives only the move', [15], 'M 5 0'],
    ['two points: control points at the middle x, at each end height', [15, -15], 'M 5 0 C 10 0, 10 100, 15 100'],
  ]
  it.each(cases)('%s', (_name, gains, expected) => {
    expect(curvePath(gains)).toBe(expected)
  })

  it('ten zero gains are the straight line y = 50', () => {
    const numbers = curvePath(Array(10).fill(0)).match(/-?\d+(\.\d+)?/g)!.map(Number)
    const ys = numbers.filter((_, i) => i % 2 === 1)
    expect(ys.every((y) => y === 50)).toBe(true)
    expect(curvePath(Array(10).fill(0)).match(/C/g)).toHaveLength(9)
  })
})

it('labels the bands', () => {
  expect(bandFrequencies.map(bandLabel)).toEqual(['31', '62', '125', '250', '500', '1k', '2k', '4k', '8k', '16k'])
})
