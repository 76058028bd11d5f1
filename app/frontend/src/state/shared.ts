import { effectScope } from 'vue'

// One instance per page: made by its first user in a scope of its own, so it
// outlives the component that asked first.
export function pageStore<T>(make: () => T): () => T {
  let instance: T | undefined
  return () => {
    if (instance === undefined) instance = effectScope(true).run(make)!
    return instance
  }
}
