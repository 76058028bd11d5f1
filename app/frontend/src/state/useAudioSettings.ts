import { nextTick, reactive, toRaw, watch, type ComputedRef, type Ref } from 'vue'
import { emitTo, invoke } from '../bridge'
import { tellSaveFailed } from './saveFailure'
import { adjustChainForAec } from './audioChain'
import { dspDefaults, dspSettingsKeys, type DspSettings, type EqualizerSettings } from './dspFields'
import { useAecStatus } from './aecStatus'
import { pageStore } from './shared'

export type { EqualizerSettings }

// The processing settings (their members come from the back end's field list) and
// the output device, which the page keeps beside them.
export interface AudioSettings extends DspSettings {
  audioDevice: string
  [field: string]: unknown
}

export const noiseSuppressorTypes = ['Silvane', 'RNNoise', 'Speexdsp'] as const

// The page's defaults; the noise suppression starts fully on here.
export function audioDefaults(): AudioSettings {
  return { audioDevice: 'auto', ...dspDefaults(), nsIntensity: 100 }
}

// What the server receives: never the output device; no echo canceller where it cannot run.
export function settingsForBackend(settings: AudioSettings, aecSupported: boolean): Record<string, unknown> {
  const sent: Record<string, unknown> = Object.fromEntries(dspSettingsKeys.map((key) => [key, settings[key]]))
  if (!aecSupported) {
    sent.aecEnabled = false
    sent.processingChain = settings.processingChain.filter((e) => e !== 'AEC')
  }
  return sent
}

export interface AudioSettingsStore {
  settings: AudioSettings
  isAecSupported: ComputedRef<boolean>
  aecRuntimeAvailable: Ref<boolean>
  aecReason: Ref<string | null>
  loadSettings(): Promise<void>
  syncSettingsToBackend(): Promise<void>
  resetAudioSettings(): Promise<void>
}

function createAudioSettings(): AudioSettingsStore {
  const aec = useAecStatus()
  const settings = reactive(audioDefaults()) as AudioSettings
  let loading = false

  function adjustChain(): void {
    settings.processingChain = adjustChainForAec(settings.processingChain ?? [], aec.aecSupported.value)
    if (!aec.aecSupported.value) settings.aecEnabled = false
  }

  // The record the back end last stored and runs: a refused change comes back to it,
  // so the page never shows what the audio does not use.
  let confirmed: AudioSettings = structuredClone(toRaw(settings))
  let sent = 0
  async function syncSettingsToBackend(): Promise<void> {
    const id = ++sent
    const snapshot = structuredClone(toRaw(settings))
    try {
      await invoke('update_audio_settings', { settings: settingsForBackend(settings, aec.aecSupported.value) })
      confirmed = snapshot
    } catch (error) {
      // A newer change is on its way and decides for itself.
      if (id === sent) await quietly(() => void Object.assign(settings, structuredClone(confirmed)))
      void tellSaveFailed('update_audio_settings', error)
    }
  }

  function changed(): void {
    emitTo('main', 'output-device-changed', settings.audioDevice).catch((error) =>
      console.error('Failed to notify the main window of the output device:', error),
    )
    void syncSettingsToBackend()
  }

  // Every change the view layer reports sends the whole record, without delay.
  watch(settings, () => {
    if (!loading) changed()
  })

  // Fills the record without sending: the flag stays up until the view layer took the changes.
  async function quietly(fill: () => Promise<void> | void): Promise<void> {
    loading = true
    try {
      await fill()
      adjustChain()
      await nextTick()
    } finally {
      loading = false
    }
  }

  async function loadSettings(): Promise<void> {
    await quietly(async () => {
      try {
        Object.assign(settings, await invoke<Partial<AudioSettings>>('get_audio_settings'))
      } catch (error) {
        console.error('get_audio_settings failed:', error)
      }
      try {
        const prefs = await invoke<{ outputDevice?: string }>('get_server_prefs')
        const device = prefs?.outputDevice ?? ''
        settings.audioDevice = device !== '' && device !== 'default' ? device : 'auto'
      } catch (error) {
        console.error('get_server_prefs failed:', error)
      }
      if (!(noiseSuppressorTypes as readonly string[]).includes(settings.nsType)) settings.nsType = 'Silvane'
    })
    confirmed = structuredClone(toRaw(settings))
  }

  async function resetAudioSettings(): Promise<void> {
    await quietly(() => {
      const defaults = audioDefaults()
      for (const field of Object.keys(settings)) if (!(field in defaults)) delete settings[field]
      Object.assign(settings, defaults)
    })
    changed()
  }

  return {
    settings,
    isAecSupported: aec.aecSupported,
    aecRuntimeAvailable: aec.aecAvailable,
    aecReason: aec.aecReason,
    loadSettings,
    syncSettingsToBackend,
    resetAudioSettings,
  }
}

export const useAudioSettings = pageStore(createAudioSettings)
