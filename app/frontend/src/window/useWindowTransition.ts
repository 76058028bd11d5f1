import type { Ref } from 'vue'

export const curves = {
  standard: 'cubic-bezier(0.2, 0, 0, 1)',
  emphasizedDecelerate: 'cubic-bezier(0.05, 0.7, 0.1, 1)',
  emphasizedAccelerate: 'cubic-bezier(0.3, 0, 0.8, 0.15)',
} as const

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches
}

export interface WindowTransition {
  enter(): Promise<void>
  exit(): Promise<void>
}

// Enter and exit animations of a window's surface; each cancels the other's.
export function useWindowTransition(
  target: Ref<HTMLElement | null | undefined>,
  options: { suspendEffects?: () => Promise<void> } = {},
): WindowTransition {
  let running: Animation[] = []

  function cancelRunning(): void {
    for (const animation of running) animation.cancel()
    running = []
  }

  function play(element: HTMLElement, frames: Keyframe[], duration: number, easing: string): Animation {
    const animation = element.animate(frames, { duration: reducedMotion() ? 0 : duration, easing, fill: 'forwards' })
    running.push(animation)
    return animation
  }

  const settled = (animation: Animation) => animation.finished.then(
    () => undefined,
    () => undefined,
  )

  async function enter(): Promise<void> {
    const element = target.value
    if (!element) return
    cancelRunning()
    const fade = play(element, [{ opacity: 0 }, { opacity: 1 }], 120, curves.standard)
    const scale = play(element, [{ transform: 'scale(0.97)' }, { transform: 'scale(1)' }], 260, curves.emphasizedDecelerate)
    await Promise.all([settled(fade), settled(scale)])
    // Back to the element's own styles, unless an exit took over meanwhile.
    if (running.includes(fade)) cancelRunning()
  }

  async function exit(): Promise<void> {
    const element = target.value
    const suspending = options.suspendEffects?.().catch(() => undefined) ?? Promise.resolve()
    if (!element) {
      await suspending
      return
    }
    cancelRunning()
    const leave = play(
      element,
      [
        { opacity: 1, transform: 'scale(1)' },
        { opacity: 0, transform: 'scale(0.97)' },
      ],
      150,
      curves.emphasizedAccelerate,
    )
    await Promise.all([settled(leave), suspending])
  }

  return { enter, exit }
}
