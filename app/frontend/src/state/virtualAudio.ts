import { computed, reactive, ref, type ComputedRef, type Ref } from 'vue'
import { invoke, isLinux, isMacOS, isWindows, listen } from '../bridge'
import { t } from '../i18n'
import { pageStore } from './shared'
import { openLink } from './openLink'
import { tellCommandFailed } from './saveFailure'

export const distributions = [
  { id: 'arch', name: 'Arch / Manjaro', command: 'sudo pacman -S pipewire pipewire-pulse' },
  { id: 'debian', name: 'Debian / Ubuntu', command: 'sudo apt install pipewire pipewire-pulse' },
  { id: 'fedora', name: 'Fedora', command: 'sudo dnf install pipewire pipewire-pulseaudio' },
  { id: 'opensuse', name: 'openSUSE', command: 'sudo zypper install pipewire pipewire-pulseaudio' },
] as const

export const fallbackPipewireCommand = 'sudo apt install pipewire pipewire-pulse'

export interface PipewireStatus {
  available: boolean
  setup: boolean
  device_exists: boolean
  install_command?: string | null
  distro?: string | null
  // Which server answers: "pipewire", "pulseaudio", or empty when none does.
  server?: string | null
}

// The sound server's name for the card's title.
export function soundServerTitle(status: Pick<PipewireStatus, 'server'>): string {
  return status.server === 'pulseaudio' ? 'PulseAudio' : 'PipeWire'
}

export interface BlackholeStatus {
  installed: boolean
  switch_audio_source: boolean
  device_name: string | null
}

export type Platform = 'windows' | 'macos' | 'linux' | 'other'

export function currentPlatform(): Platform {
  return isWindows ? 'windows' : isMacOS ? 'macos' : isLinux ? 'linux' : 'other'
}

export function pipewireInstallCommand(selectedDistro: string, status: Pick<PipewireStatus, 'install_command'>): string {
  return (
    distributions.find((distro) => distro.id === selectedDistro)?.command ||
    status.install_command ||
    fallbackPipewireCommand
  )
}

export interface VirtualDeviceInputs {
  platform: Platform
  devices: readonly string[]
  cableFlag: boolean
  steamAudioDetected: boolean
  blackholeInstalled: boolean
  // The sound server's Sonvex device exists (check_pipewire's device_exists).
  sonvexDeviceExists: boolean
  selectedDevice: string
}

export interface VirtualDeviceFlags {
  hasVBCable: boolean
  hasVirtualAudio: boolean
  hasBlackHole: boolean
  isVirtualDeviceSelected: boolean
  isExplicitPhysicalDevice: boolean
  isAutoFallbackToPhysical: boolean
}

const virtualMarkers = ['cable', 'vb-audio', 'steam streaming', 'blackhole', 'sonvex']

export function virtualDeviceFlags(input: VirtualDeviceInputs): VirtualDeviceFlags {
  const names = input.devices.map((name) => name.toLowerCase())
  const anyName = (...marks: string[]) => names.some((name) => marks.some((mark) => name.includes(mark)))
  const hasVBCable = input.cableFlag || anyName('cable', 'vb-audio')
  const hasVirtualAudio = input.steamAudioDetected || hasVBCable || anyName('steam streaming')
  const hasBlackHole = input.blackholeInstalled || anyName('blackhole')
  const automatic = input.selectedDevice === 'auto' || input.selectedDevice === ''
  // On Linux the automatic choice finds the Sonvex device (or a cable-like one); a
  // sound server that answers without one plays into the speakers.
  const platformVirtual =
    input.platform === 'windows'
      ? hasVirtualAudio
      : input.platform === 'macos'
        ? hasBlackHole
        : input.platform === 'linux'
          ? input.sonvexDeviceExists || hasVirtualAudio || anyName('sonvex')
          : false
  const named = input.selectedDevice.toLowerCase()
  const isVirtualDeviceSelected = automatic ? platformVirtual : virtualMarkers.some((mark) => named.includes(mark))
  return {
    hasVBCable,
    hasVirtualAudio,
    hasBlackHole,
    isVirtualDeviceSelected,
    isExplicitPhysicalDevice: !automatic && !isVirtualDeviceSelected,
    isAutoFallbackToPhysical: automatic && !platformVirtual,
  }
}

export const steamAudioSourceUrl = 'https://github.com/ValveSoftware'
export const blackholeUrl = 'https://github.com/ExistentialAudio/BlackHole'

export interface VirtualAudioStore {
  audioDevices: Ref<string[]>
  cableFlag: Ref<boolean>
  steamAudioDetected: Ref<boolean>
  blackholeStatus: BlackholeStatus
  pipewireStatus: PipewireStatus
  selectedDistro: Ref<string>
  virtualAudioInstalling: Ref<boolean>
  virtualAudioInstallProgress: Ref<string>
  // Why the last Linux device creation failed; empty after a success.
  virtualAudioInstallError: Ref<string>
  currentPipewireInstallCommand: ComputedRef<string>
  flagsFor(selectedDevice: string): VirtualDeviceFlags
  fetchDevices(): Promise<void>
  installVirtualAudio(): Promise<void>
  openSteamAudioDownload(): Promise<void>
  openBlackHoleDownload(): Promise<void>
}

function createVirtualAudio(): VirtualAudioStore {
  const audioDevices = ref<string[]>([])
  const cableFlag = ref(false)
  const steamAudioDetected = ref(false)
  const blackholeStatus = reactive<BlackholeStatus>({ installed: false, switch_audio_source: false, device_name: null })
  const pipewireStatus = reactive<PipewireStatus>({ available: false, setup: false, device_exists: false })
  const selectedDistro = ref('debian')
  const virtualAudioInstalling = ref(false)
  const virtualAudioInstallProgress = ref('')
  const virtualAudioInstallError = ref('')
  const currentPipewireInstallCommand = computed(() => pipewireInstallCommand(selectedDistro.value, pipewireStatus))
  const platform = currentPlatform()

  function flagsFor(selectedDevice: string): VirtualDeviceFlags {
    return virtualDeviceFlags({
      platform,
      devices: audioDevices.value,
      cableFlag: cableFlag.value,
      steamAudioDetected: steamAudioDetected.value,
      blackholeInstalled: blackholeStatus.installed,
      sonvexDeviceExists: pipewireStatus.device_exists,
      selectedDevice,
    })
  }

  function check<T>(name: string, failure: string, take: (value: T) => void): void {
    invoke<T>(name).then(take, (error) => console.error(failure, error))
  }

  async function loadDevices(): Promise<void> {
    try {
      const devices = await invoke<string[]>('get_audio_devices')
      audioDevices.value = Array.isArray(devices) ? devices : []
    } catch (error) {
      console.error('Failed to fetch audio devices', error)
    }
  }

  // The platform checks run on without being awaited.
  async function fetchDevices(): Promise<void> {
    await loadDevices()
    if (platform === 'windows') {
      check<boolean>('check_vbcable', 'Failed to check VB-CABLE status:', (v) => (cableFlag.value = v === true))
      check<boolean>('check_steam_audio', 'Failed to check Steam Streaming Microphone status:', (v) => {
        steamAudioDetected.value = v === true
      })
    } else if (platform === 'macos') {
      check<BlackholeStatus>('check_blackhole', 'Failed to check BlackHole status:', (v) => Object.assign(blackholeStatus, v))
    } else if (platform === 'linux') {
      check<PipewireStatus>('check_pipewire', 'Failed to check PipeWire status:', (status) => {
        Object.assign(pipewireStatus, status)
        if (distributions.some((distro) => distro.id === status?.distro)) selectedDistro.value = status.distro!
      })
    }
  }

  // Windows installs the Steam Streaming Microphone; Linux creates the sound server's
  // Sonvex devices (install_vbcable's Linux stand-in).
  async function installVirtualAudio(): Promise<void> {
    virtualAudioInstalling.value = true
    virtualAudioInstallProgress.value = ''
    virtualAudioInstallError.value = ''
    let unlisten: (() => void) | null = null
    try {
      unlisten = await listen<string>('virtual-audio-install-progress', (line) => {
        virtualAudioInstallProgress.value = String(line ?? '')
      })
      if (platform === 'linux') {
        const result = await invoke<{ success?: boolean; message?: string }>('install_vbcable')
        if (result?.success !== true) virtualAudioInstallError.value = String(result?.message ?? '')
        const status = await invoke<PipewireStatus>('check_pipewire')
        Object.assign(pipewireStatus, status)
        await loadDevices()
        return
      }
      const result = await invoke<{ success?: boolean }>('install_steam_audio')
      if (result?.success === true) {
        const detected = await invoke<boolean>('check_steam_audio')
        steamAudioDetected.value = detected === true
        await loadDevices()
      }
    } catch (error) {
      void tellCommandFailed(t('settings.pipewire.create'), error)
    } finally {
      unlisten?.()
      virtualAudioInstalling.value = false
      virtualAudioInstallProgress.value = ''
    }
  }

  const open = async (url: string): Promise<void> => void (await openLink(url))

  return {
    audioDevices,
    cableFlag,
    steamAudioDetected,
    blackholeStatus,
    pipewireStatus,
    selectedDistro,
    virtualAudioInstalling,
    virtualAudioInstallProgress,
    virtualAudioInstallError,
    currentPipewireInstallCommand,
    flagsFor,
    fetchDevices,
    installVirtualAudio,
    openSteamAudioDownload: () => open(steamAudioSourceUrl),
    openBlackHoleDownload: () => open(blackholeUrl),
  }
}

export const useVirtualAudio = pageStore(createVirtualAudio)
