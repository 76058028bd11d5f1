// Value arithmetic of a vertical slider: the top end is the maximum.

export interface SliderRange {
  min: number
  max: number
  step: number
}

// Snaps to the step grid counted from the minimum, inside the range (never -0).
export function snapValue(value: number, { min, max, step }: SliderRange): number {
  if (!Number.isFinite(value)) return min
  const steps = Math.round((value - min) / step)
  const snapped = Number((min + steps * step).toFixed(decimals(step)))
  return Math.min(max, Math.max(min, snapped)) + 0
}

// The value under a pointer at clientY over a track from top to top + height.
export function valueAtPointer(clientY: number, top: number, height: number, range: SliderRange): number {
  if (!(height > 0)) return range.min
  const fromBottom = Math.min(1, Math.max(0, (top + height - clientY) / height))
  return snapValue(range.min + fromBottom * (range.max - range.min), range)
}

// The value after a key press, or null for keys the slider leaves alone. Page keys
// move ten steps.
export function valueAfterKey(key: string, value: number, range: SliderRange): number | null {
  const moves: Record<string, number> = {
    ArrowUp: range.step,
    ArrowRight: range.step,
    ArrowDown: -range.step,
    ArrowLeft: -range.step,
    PageUp: 10 * range.step,
    PageDown: -10 * range.step,
  }
  if (key === 'Home') return range.min
  if (key === 'End') return range.max
  const move = moves[key]
  return move === undefined ? null : snapValue(value + move, range)
}

function decimals(step: number): number {
  const text = String(step)
  const dot = text.indexOf('.')
  return dot < 0 ? 0 : Math.min(10, text.length - dot - 1)
}
