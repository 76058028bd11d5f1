// The central button's pop after a toggle: the scales 1, 0.9, 1.05, 1 driven
// by one damped spring (mass 1, stiffness 80, damping 10, at rest at the start).
const mass = 1
const stiffness = 80
const damping = 10
const omega = Math.sqrt(stiffness / mass)
const zeta = damping / (2 * Math.sqrt(stiffness * mass))
const omegaD = omega * Math.sqrt(1 - zeta * zeta)

// Progress from 0 towards 1 of an underdamped spring released at rest.
export function springProgress(seconds: number): number {
  const decay = Math.exp(-zeta * omega * seconds)
  return 1 - decay * (Math.cos(omegaD * seconds) + ((zeta * omega) / omegaD) * Math.sin(omegaD * seconds))
}

// Time until the spring stays within the tolerance of its end.
export function springSettleSeconds(tolerance = 0.002): number {
  // The envelope bounds the motion: e^(-zeta omega t) / sqrt(1 - zeta^2).
  return Math.log(1 / (tolerance * Math.sqrt(1 - zeta * zeta))) / (zeta * omega)
}

export const popScales = [1, 0.9, 1.05, 1]

// The scale on the keyframe path at a progress; beyond 1 the last stretch goes on.
export function scaleAt(progress: number): number {
  const stretches = popScales.length - 1
  const position = Math.max(0, progress) * stretches
  const index = Math.min(Math.floor(position), stretches - 1)
  const from = popScales[index]
  const to = popScales[index + 1]
  return from + (to - from) * (position - index)
}

export function popKeyframes(framesPerSecond = 60): Keyframe[] {
  const duration = springSettleSeconds()
  const count = Math.ceil(duration * framesPerSecond)
  const frames: Keyframe[] = []
  for (let i = 0; i <= count; i++) {
    const t = (i / count) * duration
    frames.push({ transform: `scale(${scaleAt(springProgress(t)).toFixed(4)})` })
  }
  frames[frames.length - 1] = { transform: 'scale(1)' }
  return frames
}

export function playPop(element: HTMLElement | null): void {
  if (!element || typeof element.animate !== 'function') return
  element.animate(popKeyframes(), { duration: springSettleSeconds() * 1000, easing: 'linear' })
}
