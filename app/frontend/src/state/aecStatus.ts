import { computed, ref, type ComputedRef, type Ref } from 'vue'
import { invoke, listen } from '../bridge'
import { pageStore } from './shared'

export interface AecStatus {
  available: boolean
  enabled: boolean
  reason?: string | null
}

export interface AecStatusStore {
  aecAvailable: Ref<boolean>
  aecReason: Ref<string | null>
  aecSupported: ComputedRef<boolean>
}

function createAecStatus(): AecStatusStore {
  const aecAvailable = ref(true)
  const aecReason = ref<string | null>(null)
  const aecSupported = computed(() => aecReason.value !== 'unsupported_os' && aecReason.value !== 'permission_denied')
  const take = (status: AecStatus | null | undefined) => {
    if (!status) return
    aecAvailable.value = status.available === true
    aecReason.value = status.reason ?? null
  }
  invoke<AecStatus>('get_aec_status').then(take, (error) => console.error('get_aec_status failed:', error))
  listen<AecStatus>('aec-status-changed', take).catch((error) =>
    console.error('aec-status-changed listener failed:', error),
  )
  return { aecAvailable, aecReason, aecSupported }
}

// Started when the page first asks and kept for its life.
export const useAecStatus = pageStore(createAecStatus)
