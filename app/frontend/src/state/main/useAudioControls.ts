import { ref, type Ref } from 'vue'
import { invoke } from '../../bridge'
import { t } from '../../i18n'
import { tellCommandFailed } from '../saveFailure'
import { storageKeys, useStoredRef } from '..'
import { levelOf, readAudioMetrics, type AudioMetrics } from './records'
import type { Subscriptions } from './subscriptions'

export interface AudioControls {
  audioLevel: Ref<number>
  isMuted: Ref<boolean>
  isMonitoringEnabled: Ref<boolean>
  audioMetrics: Ref<AudioMetrics | null>
  showMonitoringPanel: Ref<boolean>
  showUdpWarning: Ref<boolean>
  showMonitoringWarning: Ref<boolean>
  dontShowMonitoringWarning: Ref<boolean>
  toggleMute(): Promise<void>
  toggleMonitoringEnabled(): Promise<void>
  handleMonitoringWarningConfirm(dontAskAgain: boolean): Promise<void>
  handleMonitoringWarningCancel(): void
  toggleMonitoring(): void
  allowFirewall(): Promise<void>
  subscribe(subscriptions: Subscriptions): Promise<void>
}

export function useAudioControls(): AudioControls {
  const audioLevel = ref(0)
  const isMuted = ref(false)
  const isMonitoringEnabled = ref(false)
  const audioMetrics = ref<AudioMetrics | null>(null)
  const showMonitoringPanel = ref(false)
  const showUdpWarning = ref(false)
  const showMonitoringWarning = ref(false)
  const dontShowMonitoringWarning = useStoredRef<boolean>(storageKeys.dontShowMonitoringWarning, false)

  // Optimistic: the switch moves at once and goes back when the back end refuses.
  async function toggleMute(): Promise<void> {
    const next = !isMuted.value
    isMuted.value = next
    try {
      await invoke('set_mute_state', { isMuted: next })
    } catch (error) {
      isMuted.value = !next
      void tellCommandFailed(t(next ? 'menu.mute' : 'app.status.unmute'), error)
    }
  }

  async function setMonitoring(enabled: boolean): Promise<void> {
    const previous = isMonitoringEnabled.value
    isMonitoringEnabled.value = enabled
    try {
      await invoke('set_monitoring', { enabled })
    } catch (error) {
      isMonitoringEnabled.value = previous
      void tellCommandFailed(t(enabled ? 'app.status.enableEarback' : 'app.status.disableEarback'), error)
    }
  }

  async function toggleMonitoringEnabled(): Promise<void> {
    if (isMonitoringEnabled.value) await setMonitoring(false)
    else if (dontShowMonitoringWarning.value) await setMonitoring(true)
    else showMonitoringWarning.value = true
  }

  async function handleMonitoringWarningConfirm(dontAskAgain: boolean): Promise<void> {
    if (dontAskAgain) dontShowMonitoringWarning.value = true
    showMonitoringWarning.value = false
    await setMonitoring(true)
  }

  async function allowFirewall(): Promise<void> {
    try {
      await invoke('allow_firewall')
    } catch (error) {
      void tellCommandFailed(t('dialogs.udpWarning.allowButton'), error)
    }
    showUdpWarning.value = false
  }

  function clearFigures(): void {
    audioMetrics.value = null
    audioLevel.value = 0
  }

  function subscribe(subscriptions: Subscriptions): Promise<void> {
    return subscriptions.add({
      'audio-level': (payload) => {
        audioLevel.value = levelOf(payload)
        if (audioLevel.value > 0) showUdpWarning.value = false
      },
      'audio-metrics': (payload) => {
        const metrics = readAudioMetrics(payload)
        if (!metrics) return
        audioMetrics.value = metrics
        if ((metrics.bitrate ?? 0) > 0) showUdpWarning.value = false
      },
      'mute-state-changed': (payload) => (isMuted.value = payload === true),
      'monitoring-enabled-changed': (payload) => (isMonitoringEnabled.value = payload === true),
      udp_audio_warning: () => {
        if (!isMuted.value) showUdpWarning.value = true
      },
      // The figures belong to the phone that sent them: gone with it, and with the server.
      'device-disconnected': () => {
        showUdpWarning.value = false
        clearFigures()
      },
      'server-stopped': () => {
        showUdpWarning.value = false
        clearFigures()
      },
    })
  }

  return {
    audioLevel,
    isMuted,
    isMonitoringEnabled,
    audioMetrics,
    showMonitoringPanel,
    showUdpWarning,
    showMonitoringWarning,
    dontShowMonitoringWarning,
    toggleMute,
    toggleMonitoringEnabled,
    handleMonitoringWarningConfirm,
    handleMonitoringWarningCancel: () => (showMonitoringWarning.value = false),
    toggleMonitoring: () => (showMonitoringPanel.value = !showMonitoringPanel.value),
    allowFirewall,
    subscribe,
  }
}
