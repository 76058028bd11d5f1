import { nextTick, onUnmounted, watch, type Ref } from 'vue'
import { invoke, isMacOS, setFixedWindowSize } from '../../bridge'

export const fullSize = { width: 800, height: 600 } as const
const margin = 12
const minimumPocketWidth = 240

export function pocketWindowSize(width: number, height: number): { width: number; height: number } {
  return { width: Math.max(Math.ceil(width + margin), minimumPocketWidth), height: Math.ceil(height + margin) }
}

// The layout size, which the window's enter animation (a scale) does not change.
export function layoutSize(element: HTMLElement): { width: number; height: number } {
  const style = window.getComputedStyle(element)
  return { width: Number.parseFloat(style.width) || 0, height: Number.parseFloat(style.height) || 0 }
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()))

// The window follows the layout: 800 by 600 in full layout and while a dialog
// is open, else just around the pocket bar.
export function usePocketSize(pocketMode: Ref<boolean>, dialogOpen: Ref<boolean>, content: Ref<HTMLElement | null>): void {
  let observer: ResizeObserver | null = null
  let frame: number | null = null
  let ended = false

  // One resize at a time, each deciding its size on its turn: a fit that was
  // asked for before the layout changed must not land after the full size.
  let queue: Promise<void> = Promise.resolve()
  function enqueue(job: () => Promise<void>): Promise<void> {
    queue = queue.then(job)
    return queue
  }

  function takeFullSize(): Promise<void> {
    return enqueue(() =>
      setFixedWindowSize(fullSize.width, fullSize.height).catch((error) => console.error('Failed to resize window:', error)),
    )
  }

  function fit(): Promise<void> {
    return enqueue(async () => {
      const element = content.value
      if (!pocketMode.value || dialogOpen.value || !element || ended) return
      const box = layoutSize(element)
      const size = pocketWindowSize(box.width, box.height)
      await setFixedWindowSize(size.width, size.height).catch((error) =>
        console.error('Failed to resize pocket window:', error),
      )
    })
  }

  function scheduleFit(): void {
    if (frame !== null || dialogOpen.value) return
    frame = requestAnimationFrame(() => {
      frame = null
      void fit()
    })
  }

  function stopWatching(): void {
    observer?.disconnect()
    observer = null
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
  }

  function startWatching(): void {
    if (observer || typeof ResizeObserver === 'undefined') return
    observer = new ResizeObserver(() => scheduleFit())
    if (content.value) observer.observe(content.value)
  }

  async function fitAfterRender(): Promise<void> {
    await nextTick()
    await nextFrame()
    await fit()
  }

  async function applyLayout(on: boolean, wasOn: boolean | undefined): Promise<void> {
    if (on) {
      if (dialogOpen.value) await takeFullSize()
      else await fitAfterRender()
      startWatching()
    } else {
      stopWatching()
      if (wasOn) await takeFullSize()
    }
    if (isMacOS) {
      await invoke('apply_macos_window_layout', { mode: on ? 'pocket' : 'full' }).catch((error) =>
        console.error('apply_macos_window_layout failed:', error),
      )
    }
  }

  watch(pocketMode, (on, wasOn) => void applyLayout(on, wasOn), { immediate: true })
  // The bar's element is created with the pocket layout.
  watch(content, (element, old) => {
    if (!observer) return
    if (old) observer.unobserve(old)
    if (element) observer.observe(element)
  })
  watch(dialogOpen, (open) => {
    if (!pocketMode.value) return
    if (open) void takeFullSize()
    else void fitAfterRender()
  })
  onUnmounted(() => {
    ended = true
    stopWatching()
  })
}
