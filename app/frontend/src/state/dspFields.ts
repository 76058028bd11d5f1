// Written by tools/settings-fields from the processing settings' field list
// (sonvex-audio/dsp/settings_fields.hpp); the test settings-fields-typescript holds
// it to that list. After a change there, rewrite it with
//   build/bin/settings-fields --typescript > app/frontend/src/state/dspFields.ts

export interface EqualizerSettings {
  enabled: boolean
  preAmp: number
  gains: number[]
}

export interface DspSettings {
  gain: number
  nsEnabled: boolean
  nsType: string
  nsIntensity: number
  dereverbEnabled: boolean
  dereverbLevel: number
  agcEnabled: boolean
  agcTarget: number
  agcAttack: number
  agcDecay: number
  vadEnabled: boolean
  vadThreshold: number
  aecEnabled: boolean
  outputBufferMs: number
  processingChain: string[]
  equalizer: EqualizerSettings
}

// The members in the order of the stored record.
export const dspSettingsKeys = [
  'gain',
  'nsEnabled',
  'nsType',
  'nsIntensity',
  'dereverbEnabled',
  'dereverbLevel',
  'agcEnabled',
  'agcTarget',
  'agcAttack',
  'agcDecay',
  'vadEnabled',
  'vadThreshold',
  'aecEnabled',
  'outputBufferMs',
  'processingChain',
  'equalizer',
] as const

// The built-in stages of the chain, in the order of the default chain.
export const builtinStages = ['AEC', 'NoiseReduction', 'Dereverb', 'Equalizer', 'Amplifier', 'AGC', 'VAD'] as const

// The record's defaults, as the back end has them.
export function dspDefaults(): DspSettings {
  return {
    gain: 0,
    nsEnabled: false,
    nsType: 'Silvane',
    nsIntensity: 50,
    dereverbEnabled: false,
    dereverbLevel: 50,
    agcEnabled: false,
    agcTarget: 16000,
    agcAttack: 50,
    agcDecay: 50,
    vadEnabled: false,
    vadThreshold: -40,
    aecEnabled: false,
    outputBufferMs: 300,
    processingChain: ['AEC', 'NoiseReduction', 'Dereverb', 'Equalizer', 'Amplifier', 'AGC', 'VAD'],
    equalizer: { enabled: false, preAmp: 0, gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  }
}

export interface DspRange {
  min: number
  max: number
  step: number
  unit: string
}

// What a control lets a user set; every front end refuses beyond it.
export const dspRanges = {
  gain: { min: -50, max: 50, step: 1, unit: 'dB' },
  nsIntensity: { min: 0, max: 100, step: 1, unit: '%' },
  dereverbLevel: { min: 0, max: 100, step: 1, unit: '%' },
  agcTarget: { min: 0, max: 32767, step: 1, unit: '' },
  agcAttack: { min: 1, max: 100, step: 1, unit: '' },
  agcDecay: { min: 1, max: 100, step: 1, unit: '' },
  vadThreshold: { min: -100, max: 0, step: 1, unit: 'dBFS' },
  outputBufferMs: { min: 100, max: 1200, step: 100, unit: 'ms' },
} as const satisfies Record<string, DspRange>
