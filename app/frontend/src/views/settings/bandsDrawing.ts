// One frame of the spectrum: 64 raw bars, the processed bars over them.

export const spectrumBars = 64

export interface SpectrumFrame {
  raw?: ArrayLike<number | null | undefined> | null
  processed?: ArrayLike<number | null | undefined> | null
}

const valueAt = (values: SpectrumFrame['raw'], i: number) => {
  const value = values?.[i]
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

type Painter = Pick<CanvasRenderingContext2D, 'beginPath' | 'fill' | 'rect' | 'clearRect'> & {
  fillStyle: CanvasRenderingContext2D['fillStyle']
  roundRect?: CanvasRenderingContext2D['roundRect']
}

function bars(ctx: Painter, values: SpectrumFrame['raw'], width: number, height: number): void {
  const slot = width / spectrumBars
  ctx.beginPath()
  for (let i = 0; i < spectrumBars; i++) {
    const h = valueAt(values, i) * height
    if (h < 0.5) continue
    const x = i * slot + 1
    if (ctx.roundRect) ctx.roundRect(x, height - h, slot - 2, h, 2)
    else ctx.rect(x, height - h, slot - 2, h)
  }
  ctx.fill()
}

// Width and height are the displayed size; the caller has scaled for the pixel ratio.
export function drawSpectrum(
  ctx: Painter,
  width: number,
  height: number,
  frame: SpectrumFrame,
  colors: { raw: string; processed: string },
): void {
  ctx.clearRect(0, 0, width, height)
  ctx.fillStyle = colors.raw
  bars(ctx, frame.raw, width, height)
  ctx.fillStyle = colors.processed
  bars(ctx, frame.processed, width, height)
}

// Sizes the canvas for its displayed box and pixel ratio, only when either changed.
export function fitCanvas(canvas: HTMLCanvasElement, ctx: CanvasRenderingContext2D): { width: number; height: number } {
  const ratio = window.devicePixelRatio || 1
  const width = canvas.clientWidth
  const height = canvas.clientHeight
  const pixelWidth = Math.max(1, Math.round(width * ratio))
  const pixelHeight = Math.max(1, Math.round(height * ratio))
  if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
    canvas.width = pixelWidth
    canvas.height = pixelHeight
  }
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0)
  return { width, height }
}

export function tokenColor(name: string, style: CSSStyleDeclaration = window.getComputedStyle(document.documentElement)): string {
  return `hsl(${style.getPropertyValue(name).trim()})`
}
