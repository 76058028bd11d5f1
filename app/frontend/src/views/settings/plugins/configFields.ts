import type { ConfigField } from '../../../state/usePlugins'

// A number field without limits offers 0 to 10 in steps of 0.01.
export function numberRange(field: ConfigField): { min: number; max: number; step: number } {
  return { min: field.min ?? 0, max: field.max ?? 10, step: field.step ?? 0.01 }
}
