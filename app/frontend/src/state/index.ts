export { useStoredRef, toStoredText, fromStoredText, type StoredValue } from './useStoredRef'
export { storageKeys } from './keys'
