import { inject, type InjectionKey, type Ref } from 'vue'

export interface SelectOption {
  value: string
  label: string
}

export interface SelectContext {
  value: Ref<string | null | undefined>
  open: Ref<boolean>
  highlighted: Ref<string | null>
  options: Ref<SelectOption[]>
  register(option: SelectOption): () => void
  choose(value: string): void
  setOpen(open: boolean): void
  move(step: number): void
}

export const selectKey: InjectionKey<SelectContext> = Symbol('select')

export function useSelectContext(): SelectContext {
  const context = inject(selectKey)
  if (!context) throw new Error('a Select part outside a Select')
  return context
}
