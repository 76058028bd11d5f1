import { onMounted, onUnmounted } from 'vue'

// Escape closes what is open. The first handler that takes the key marks it done
// (preventDefault), so one press closes one thing.
export function useEscape(active: () => boolean, close: () => void): void {
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Escape' || event.defaultPrevented || !active()) return
    event.preventDefault()
    close()
  }
  onMounted(() => window.addEventListener('keydown', onKey))
  onUnmounted(() => window.removeEventListener('keydown', onKey))
}
