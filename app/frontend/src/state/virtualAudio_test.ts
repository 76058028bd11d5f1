import { describe, expect, it } from 'vitest'
import { pipewireInstallCommand, soundServerTitle, virtualDeviceFlags, type VirtualDeviceInputs } from './virtualAudio'

const none: VirtualDeviceInputs = {
  platform: 'linux',
  devices: [],
  cableFlag: false,
  steamAudioDetected: false,
  blackholeInstalled: false,
  sonvexDeviceExists: false,
  selectedDevice: 'auto',
}

describe('virtual device flags', () => {
  // [name, inputs, isVirtual, isPhysical, isFallback]
  const cases: Array<[string, Partial<VirtualDeviceInputs>, boolean, boolean, boolean]> = [
    ['a named device with "cable" in any case is virtual', { selectedDevice: 'My CaBLe Output' }, true, false, false],
    ['a named Sonvex sink is virtual', { selectedDevice: 'Sonvex Virtual Microphone' }, true, false, false],
    ['a named device without markers is physical', { selectedDevice: 'Speakers' }, false, true, false],
    ['auto on Linux without the Sonvex device falls back', {}, false, false, true],
    ['auto on Linux with the Sonvex device is virtual', { sonvexDeviceExists: true }, true, false, false],
    ['auto on Linux with a Sonvex sink among the devices is virtual', { devices: ['Speakers', 'Sonvex Virtual Microphone'] }, true, false, false],
    ['auto on Linux with only the speakers falls back', { devices: ['Speakers', 'Built-in Audio'] }, false, false, true],
    ['an empty choice counts as auto', { selectedDevice: '', sonvexDeviceExists: true }, true, false, false],
    ['auto on Windows with a Steam Streaming device name', { platform: 'windows', devices: ['Steam Streaming Speakers'] }, true, false, false],
    ['auto on Windows with the cable flag', { platform: 'windows', cableFlag: true }, true, false, false],
    ['auto on Windows with nothing falls back', { platform: 'windows', devices: ['Speakers'] }, false, false, true],
    ['auto on macOS with a BlackHole device name', { platform: 'macos', devices: ['BlackHole 2ch'] }, true, false, false],
    ['auto elsewhere is never virtual', { platform: 'other', sonvexDeviceExists: true }, false, false, true],
  ]
  it.each(cases)('%s', (_name, input, virtual, physical, fallback) => {
    const flags = virtualDeviceFlags({ ...none, ...input })
    expect([flags.isVirtualDeviceSelected, flags.isExplicitPhysicalDevice, flags.isAutoFallbackToPhysical]).toEqual([
      virtual,
      physical,
      fallback,
    ])
  })

  it('a Steam Streaming device name counts as installed although both checks say no', () => {
    const flags = virtualDeviceFlags({ ...none, platform: 'windows', devices: ['Microphone (Steam Streaming Microphone)'] })
    expect([flags.hasVirtualAudio, flags.hasVBCable]).toEqual([true, false])
  })
})

describe('currentPipewireInstallCommand', () => {
  const cases: Array<[string, string, string | undefined, string]> = [
    ['the chosen distribution', 'fedora', 'echo other', 'sudo dnf install pipewire pipewire-pulseaudio'],
    ['the status command for an unknown choice', 'gentoo', 'sudo emerge pipewire', 'sudo emerge pipewire'],
    ['the default without either', 'gentoo', undefined, 'sudo apt install pipewire pipewire-pulse'],
  ]
  it.each(cases)('%s', (_name, distro, command, expected) => {
    expect(pipewireInstallCommand(distro, { install_command: command })).toBe(expected)
  })
})

describe('soundServerTitle', () => {
  it.each([
    ['pipewire', 'PipeWire'],
    ['pulseaudio', 'PulseAudio'],
    ['', 'PipeWire'],
    [undefined, 'PipeWire'],
  ])('%s is shown as %s', (server, title) => expect(soundServerTitle({ server })).toBe(title))
})
