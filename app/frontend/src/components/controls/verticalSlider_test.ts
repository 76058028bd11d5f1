import { describe, expect, it } from 'vitest'
import { snapValue, valueAfterKey, valueAtPointer } from './verticalSlider'

const band = { min: -15, max: 15, step: 0.1 }

describe('vertical slider', () => {
  it.each([
    // clientY over a track from 100 to 400
    [100, 15],
    [400, -15],
    [250, 0],
    [175, 7.5],
    [325, -7.5],
    [50, 15],
    [450, -15],
    [249.9, 0],
  ])('a pointer at y %d gives %d dB', (y, want) => {
    expect(valueAtPointer(y, 100, 300, band)).toBe(want)
  })

  it('a track without height gives the minimum', () => {
    expect(valueAtPointer(10, 0, 0, band)).toBe(-15)
  })

  it.each([
    [0.04, 0],
    [-0.04, 0],
    [1.26, 1.3],
    [99, 15],
    [Number.NaN, -15],
  ])('snaps %d to %d', (value, want) => {
    expect(Object.is(snapValue(value, band), want)).toBe(true)
  })

  it.each([
    ['ArrowUp', 0, 0.1],
    ['ArrowRight', 1.2, 1.3],
    ['ArrowDown', 0, -0.1],
    ['ArrowLeft', -14.95, -15],
    ['PageUp', 14.5, 15],
    ['PageDown', 0, -1],
    ['Home', 3, -15],
    ['End', 3, 15],
    ['Enter', 3, null],
  ])('%s from %d gives %s', (key, value, want) => {
    expect(valueAfterKey(key as string, value as number, band)).toBe(want)
  })
})
