import { getCurrentScope, onScopeDispose, ref, watch, type Ref } from 'vue'
import { tellSaveFailed } from './saveFailure'

export type StoredValue = string | number | boolean | null

// The text form follows the default's type.
export function toStoredText(value: StoredValue): string | null {
  if (value === null) return null
  return String(value)
}

export function fromStoredText<T extends StoredValue>(text: string | null, fallback: T): T {
  if (text === null) return fallback
  switch (typeof fallback) {
    case 'boolean':
      return (text === 'true') as T
    case 'number': {
      // A number that does not parse keeps the default: a port of NaN is no port.
      const parsed = Number.parseFloat(text)
      return (Number.isNaN(parsed) ? fallback : parsed) as T
    }
    default:
      return text as T
  }
}

function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch (error) {
    console.error(`reading ${key} from local storage failed:`, error)
    return null
  }
}

// The last write's refusal, for the notice.
let failure: unknown = null

function writeKey(key: string, text: string | null): boolean {
  try {
    if (text === null) window.localStorage.removeItem(key)
    else window.localStorage.setItem(key, text)
    return true
  } catch (error) {
    console.error(`writing ${key} to local storage failed:`, error)
    failure = error
    return false
  }
}

// Other windows hear of a write through the platform; this window through this event.
function announce(key: string, oldValue: string | null, newValue: string | null): void {
  let storageArea: Storage | null = null
  try {
    storageArea = window.localStorage
  } catch {
    // left null: the values only look at key and newValue
  }
  window.dispatchEvent(new StorageEvent('storage', { key, oldValue, newValue, storageArea }))
}

// A reactive value bound to one local-storage key. Several values may share a key.
export function useStoredRef<T extends StoredValue>(key: string, fallback: T): Ref<T> {
  const initial = readKey(key)
  if (initial === null && fallback !== null) writeKey(key, toStoredText(fallback))
  const value = ref(fromStoredText(initial, fallback)) as Ref<T>

  let following = false
  const onStorage = (event: StorageEvent) => {
    // A null key is a clear of the whole storage.
    if (event.key !== null && event.key !== key) return
    const next = event.key === null ? null : event.newValue
    following = true
    value.value = fromStoredText(next, fallback)
    following = false
  }
  window.addEventListener('storage', onStorage)

  const stop = watch(
    value,
    (next) => {
      if (following) return
      const text = toStoredText(next)
      const stored = readKey(key)
      if (text === stored) return
      if (writeKey(key, text)) {
        announce(key, stored, text)
        return
      }
      // Not stored, so not kept: the control shows what the storage holds.
      following = true
      value.value = fromStoredText(stored, fallback)
      following = false
      void tellSaveFailed(key, failure ?? 'local storage refused the value')
    },
    { flush: 'sync' },
  )

  if (getCurrentScope()) {
    onScopeDispose(() => {
      stop()
      window.removeEventListener('storage', onStorage)
    })
  }
  return value
}
