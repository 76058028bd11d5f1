import { ref, type Ref } from 'vue'
import { errorText } from '../../../bridge'

// A list a dialog loads on opening and keeps while its owner lives; a failure
// is kept as text and the next opening tries again.
export interface HeldList<T> {
  items: Ref<T[]>
  loading: Ref<boolean>
  error: Ref<string | null>
  load(): Promise<void>
}

// `failure` names a failure without a text of its own, in the language of the moment.
export function useHeldList<T>(loader: () => Promise<T[]>, failure: () => string): HeldList<T> {
  const items = ref<T[]>([]) as Ref<T[]>
  const loading = ref(false)
  const error = ref<string | null>(null)

  async function load(): Promise<void> {
    if (loading.value || items.value.length > 0) return
    loading.value = true
    error.value = null
    try {
      items.value = await loader()
    } catch (caught) {
      const text = errorText(caught)
      error.value = text !== '' && text !== '{}' ? text : failure()
    } finally {
      loading.value = false
    }
  }

  return { items, loading, error, load }
}
