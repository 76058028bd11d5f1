import type { InjectionKey, Ref } from 'vue'

// The row or card title that names the switch inside it, for screen readers.
export const switchLabelKey: InjectionKey<Ref<string>> = Symbol('switch-label')
