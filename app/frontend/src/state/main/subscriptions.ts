import { getCurrentInstance, onUnmounted } from 'vue'
import { listen, type Unlisten } from '../../bridge'

// Subscriptions of one view: subscribe several together, end them all on unmount.
export interface Subscriptions {
  // Resolves once every handler is subscribed; rejects with the first failure.
  add(handlers: Record<string, (payload: unknown) => void>): Promise<void>
  stop(): void
}

export function useSubscriptions(): Subscriptions {
  const ended: Unlisten[] = []
  let stopped = false
  const stop = () => {
    stopped = true
    for (const unlisten of ended.splice(0)) unlisten()
  }
  if (getCurrentInstance()) onUnmounted(stop)
  return {
    async add(handlers) {
      const pending = Object.entries(handlers).map(([event, handler]) => listen(event, handler))
      const settled = await Promise.allSettled(pending)
      for (const result of settled) {
        if (result.status !== 'fulfilled') continue
        if (stopped) result.value()
        else ended.push(result.value)
      }
      const failed = settled.find((result) => result.status === 'rejected')
      if (failed) throw (failed as PromiseRejectedResult).reason
    },
    stop,
  }
}
