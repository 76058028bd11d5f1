import { onMounted, onUnmounted, watch, type Ref } from 'vue'
import { invoke, isFocused, isVisible, onFocusChanged, type Unlisten } from '../bridge'

export interface BlurRect {
  x: number
  y: number
  width: number
  height: number
  radius: number
}

export function blurRegions(root: ParentNode = document): { rects: BlurRect[]; elements: Element[] } {
  const rects: BlurRect[] = []
  const elements: Element[] = []
  for (const element of root.querySelectorAll('[data-blur-region]')) {
    const box = element.getBoundingClientRect()
    if (box.width === 0 || box.height === 0) continue
    const radius = Number.parseFloat(window.getComputedStyle(element).borderTopLeftRadius)
    rects.push({
      x: box.x,
      y: box.y,
      width: box.width,
      height: box.height,
      radius: Number.isFinite(radius) ? radius : 0,
    })
    elements.push(element)
  }
  return { rects, elements }
}

export interface WindowEffects {
  suspend(): Promise<void>
  apply(): Promise<void>
}

// Keeps the shell's blur behind the page's marked regions and its window shadow
// in step with the layout. An effect the shell refuses while the window is shown
// stays off for the page's life; a refusal while hidden is tried again.
export function useWindowEffects(options: { blur: Ref<boolean>; shadowRadius: Ref<number | null> }): WindowEffects {
  let blurUnavailable = false
  let shadowUnavailable = false
  // Nothing sent yet, so the first run sends even an empty list.
  let lastSent: string | null = null
  let shadowRetry = false
  let suspended = false
  let frame: number | null = null
  let unlistenFocus: Unlisten | null = null
  let unmounted = false
  const root = document.documentElement

  const resizeObserver = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => schedule())
  const mutationObserver = new MutationObserver(() => schedule())
  const watched = new Set<Element>()

  function dropFrame(): void {
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
  }

  function schedule(): void {
    if (blurUnavailable || frame !== null || unmounted) return
    frame = requestAnimationFrame(() => {
      frame = null
      void applyBlur()
    })
  }

  function watchSizes(elements: Element[]): void {
    if (!resizeObserver) return
    for (const element of elements) {
      if (watched.has(element)) continue
      watched.add(element)
      resizeObserver.observe(element)
    }
  }

  async function applyBlur(): Promise<void> {
    dropFrame()
    if (blurUnavailable || suspended) return
    const { rects, elements } = options.blur.value ? blurRegions() : { rects: [], elements: [] }
    watchSizes(elements)
    const text = JSON.stringify(rects)
    if (text === lastSent) return
    lastSent = text
    try {
      const applied = (await invoke('set_window_blur', { regions: rects })) === true
      if (!applied && rects.length > 0) {
        if (!(await isVisible().catch(() => true))) {
          lastSent = null
          return
        }
        blurUnavailable = true
      }
      root.classList.toggle('native-blur', applied)
    } catch (error) {
      blurUnavailable = true
      root.classList.remove('native-blur')
      console.warn('Window blur is unavailable:', error)
    }
  }

  // A request for the radius already on its way joins it, so a reveal at mount
  // does not ask twice.
  let shadowInFlight: { radius: number | null; job: Promise<void> } | null = null
  function applyShadow(): Promise<void> {
    if (shadowUnavailable || suspended) return Promise.resolve()
    const radius = options.shadowRadius.value
    // A joined request that met a hidden window asks again once the window shows.
    if (shadowInFlight?.radius === radius) {
      return shadowInFlight.job.then(async () => {
        if (shadowRetry && (await isVisible().catch(() => false))) await applyShadow()
      })
    }
    const job = sendShadow(radius).finally(() => {
      if (shadowInFlight?.job === job) shadowInFlight = null
    })
    shadowInFlight = { radius, job }
    return job
  }

  async function sendShadow(radius: number | null): Promise<void> {
    shadowRetry = false
    try {
      const applied = (await invoke('set_window_shadow', { radius })) === true
      if (!applied && radius !== null) {
        if (!(await isVisible().catch(() => true))) {
          shadowRetry = true
          return
        }
        shadowUnavailable = true
      }
    } catch (error) {
      shadowUnavailable = true
      console.warn('Window shadow is unavailable:', error)
    }
  }

  async function suspend(): Promise<void> {
    suspended = true
    dropFrame()
    const jobs: Promise<unknown>[] = []
    if (!blurUnavailable && lastSent !== null && lastSent !== '[]') {
      lastSent = '[]'
      jobs.push(invoke('set_window_blur', { regions: [] }))
    }
    if (!shadowUnavailable && options.shadowRadius.value !== null) {
      jobs.push(invoke('set_window_shadow', { radius: null }))
    }
    await Promise.allSettled(jobs)
  }

  async function apply(): Promise<void> {
    suspended = false
    dropFrame()
    await Promise.all([applyBlur(), applyShadow()])
  }

  watch(options.blur, () => schedule())
  watch(options.shadowRadius, () => void applyShadow())
  const onResize = () => schedule()

  onMounted(() => {
    mutationObserver.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true })
    window.addEventListener('resize', onResize)
    isFocused()
      .then((focused) => root.classList.toggle('window-inactive', !focused))
      .catch((error) => console.error('window focus query failed:', error))
    onFocusChanged((focused) => {
      root.classList.toggle('window-inactive', !focused)
      if (!focused) return
      schedule()
      if (shadowRetry) void applyShadow()
    }).then(
      (unlisten) => (unmounted ? unlisten() : (unlistenFocus = unlisten)),
      (error) => console.error('listen failed:', error),
    )
    schedule()
    void applyShadow()
  })

  onUnmounted(() => {
    unmounted = true
    mutationObserver.disconnect()
    resizeObserver?.disconnect()
    window.removeEventListener('resize', onResize)
    dropFrame()
    unlistenFocus?.()
  })

  return { suspend, apply }
}
