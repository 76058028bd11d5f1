// This release's notes, one record per interface language.
export interface ReleaseNotes {
  title: string
  summary: string
  fixTitle: string
  fixDesc: string
  steamTitle: string
  steamDesc: string
  migrationTitle: string
  checking: string
  vbDetected: string
  noVbDetected: string
  switchSteam: string
  keepVb: string
  keepVbDone: string
  installing: string
  steamReady: string
  rebootHint: string
  uninstallVbHint: string
  openApps: string
  restartHint: string
  installFailed: string
  otherPlatforms: string
}

export const releaseProduct = 'Sonvex'
export const releaseVersion = '2.2.3'

const en: ReleaseNotes = {
  title: "What's New in Sonvex",
  summary: 'Steam Streaming Microphone is now the recommended virtual microphone on Windows.',
  fixTitle: 'Installer fixes for clean installs and upgrades',
  fixDesc:
    "The installer now sets up Valve's Steam Streaming Microphone correctly on a fresh machine or an in-place upgrade.",
  steamTitle: 'No extra driver installer',
  steamDesc: 'The Steam driver ships with Sonvex. VB-CABLE still works if you prefer to keep it.',
  migrationTitle: 'Choose your virtual microphone',
  checking: 'Checking installed audio devices…',
  vbDetected:
    'VB-CABLE is installed. Keep using it, or switch to the Steam Streaming Microphone and uninstall VB-CABLE.',
  noVbDetected: "Switch to the Steam Streaming Microphone to use Sonvex's recommended virtual microphone.",
  switchSteam: 'Switch to Steam Streaming Microphone',
  keepVb: 'Keep using VB-CABLE',
  keepVbDone: 'VB-CABLE stays selected. You can switch at any time under Settings → Audio.',
  installing: 'Installing Steam Streaming Microphone…',
  steamReady: 'Steam Streaming Microphone is ready. Select it as the microphone in your recording app.',
  rebootHint:
    'The Steam driver was installed. Restart Windows, then open Settings → Audio to finish setting up the microphone.',
  uninstallVbHint: 'You can now uninstall VB-CABLE from Windows Settings → Apps → Installed apps.',
  openApps: 'Open installed apps',
  restartHint: 'If you are already streaming, restart streaming for the new output device to take effect.',
  installFailed: 'Could not install the Steam Streaming Microphone. Try again, or install it from Settings → Audio.',
  otherPlatforms:
    'This release also includes the Windows installer fix. Your current virtual audio setup is unchanged.',
}

const zh: ReleaseNotes = {
  title: 'Sonvex 新功能',
  summary: 'Steam Streaming Microphone 现在是 Windows 上推荐的虚拟麦克风。',
  fixTitle: '全新安装与升级的安装程序修复',
  fixDesc: '安装程序现在能在全新电脑或原地升级时正确安装 Valve 的 Steam Streaming Microphone。',
  steamTitle: '无需额外的驱动安装程序',
  steamDesc: 'Steam 驱动随 Sonvex 一起提供。如果你愿意，VB-CABLE 仍可继续使用。',
  migrationTitle: '选择你的虚拟麦克风',
  checking: '正在检查已安装的音频设备…',
  vbDetected: '已安装 VB-CABLE。可以继续使用，或切换到 Steam Streaming Microphone 并卸载 VB-CABLE。',
  noVbDetected: '切换到 Steam Streaming Microphone，使用 Sonvex 推荐的虚拟麦克风。',
  switchSteam: '切换到 Steam Streaming Microphone',
  keepVb: '继续使用 VB-CABLE',
  keepVbDone: 'VB-CABLE 保持选中。你可以随时在 设置 → 音频 中切换。',
  installing: '正在安装 Steam Streaming Microphone…',
  steamReady: 'Steam Streaming Microphone 已就绪。请在录音软件中把它选为麦克风。',
  rebootHint: 'Steam 驱动已安装。请重启 Windows，然后打开 设置 → 音频 完成麦克风设置。',
  uninstallVbHint: '现在可以在 Windows 设置 → 应用 → 已安装的应用 中卸载 VB-CABLE。',
  openApps: '打开已安装的应用',
  restartHint: '如果正在串流，请重新开始串流，新的输出设备才会生效。',
  installFailed: '无法安装 Steam Streaming Microphone。请重试，或在 设置 → 音频 中安装。',
  otherPlatforms: '本版本还包含 Windows 安装程序修复。你当前的虚拟音频设置保持不变。',
}

const zhTw: ReleaseNotes = {
  title: 'Sonvex 新功能',
  summary: 'Steam Streaming Microphone 現在是 Windows 上建議使用的虛擬麥克風。',
  fixTitle: '全新安裝與升級的安裝程式修正',
  fixDesc: '安裝程式現在能在全新電腦或就地升級時正確安裝 Valve 的 Steam Streaming Microphone。',
  steamTitle: '不需額外的驅動程式安裝程式',
  steamDesc: 'Steam 驅動程式隨 Sonvex 一併提供。若你偏好，VB-CABLE 仍可繼續使用。',
  migrationTitle: '選擇你的虛擬麥克風',
  checking: '正在檢查已安裝的音訊裝置…',
  vbDetected: '已安裝 VB-CABLE。可以繼續使用，或切換到 Steam Streaming Microphone 並解除安裝 VB-CABLE。',
  noVbDetected: '切換到 Steam Streaming Microphone，使用 Sonvex 建議的虛擬麥克風。',
  switchSteam: '切換到 Steam Streaming Microphone',
  keepVb: '繼續使用 VB-CABLE',
  keepVbDone: 'VB-CABLE 維持選取。你可以隨時在 設定 → 音訊 中切換。',
  installing: '正在安裝 Steam Streaming Microphone…',
  steamReady: 'Steam Streaming Microphone 已就緒。請在錄音軟體中將它選為麥克風。',
  rebootHint: 'Steam 驅動程式已安裝。請重新啟動 Windows，然後開啟 設定 → 音訊 完成麥克風設定。',
  uninstallVbHint: '現在可以在 Windows 設定 → 應用程式 → 已安裝的應用程式 中解除安裝 VB-CABLE。',
  openApps: '開啟已安裝的應用程式',
  restartHint: '如果正在串流，請重新開始串流，新的輸出裝置才會生效。',
  installFailed: '無法安裝 Steam Streaming Microphone。請再試一次，或在 設定 → 音訊 中安裝。',
  otherPlatforms: '此版本也包含 Windows 安裝程式修正。你目前的虛擬音訊設定維持不變。',
}

const zhHk: ReleaseNotes = {
  ...zhTw,
  title: 'Sonvex 有咩新',
  summary: 'Steam Streaming Microphone 而家係 Windows 上面推介用嘅虛擬咪。',
  migrationTitle: '揀你嘅虛擬咪',
  checking: '檢查緊已經裝咗嘅音訊裝置…',
  keepVb: '繼續用 VB-CABLE',
  keepVbDone: 'VB-CABLE 繼續揀住。你隨時都可以喺 設定 → 音訊 度轉。',
  installing: '安裝緊 Steam Streaming Microphone…',
  steamReady: 'Steam Streaming Microphone 準備好喇。喺錄音軟件度揀佢做咪。',
  restartHint: '如果你串流緊，重新開始串流，新嘅輸出裝置先會生效。',
  otherPlatforms: '呢個版本都包括 Windows 安裝程式修正。你而家嘅虛擬音訊設定唔會變。',
}

const zhSs: ReleaseNotes = {
  ...zh,
  title: 'Sonvex 新东西（硬核）',
  summary: 'Windows 上就用 Steam Streaming Microphone，别问，问就是推荐。',
  keepVb: '就用 VB-CABLE，不换',
  otherPlatforms: '这版也带了 Windows 安装程序修复。你现在的虚拟音频设置一点没动。',
}

const cat: ReleaseNotes = {
  ...zh,
  title: 'Sonvex 新鲜小鱼干喵~',
  summary: 'Steam Streaming Microphone 现在是 Windows 上最推荐的虚拟麦克风喵~',
  migrationTitle: '挑一个虚拟麦克风喵',
  keepVb: '继续用 VB-CABLE 喵',
  otherPlatforms: '这一版还修好了 Windows 安装程序喵~ 你现在的虚拟音频设置一根毛都没动喵。',
}

const lzh: ReleaseNotes = {
  ...zhTw,
  title: 'Sonvex 新政',
  summary: '於 Windows，Steam Streaming Microphone 今為所薦之虛麥。',
  migrationTitle: '擇汝之虛麥',
  checking: '方察所裝之音器…',
  keepVb: '仍用 VB-CABLE',
  otherPlatforms: '此版兼修 Windows 安裝之器。汝今之虛音設置，一無所易。',
}

export const releaseNotesTable: Record<string, ReleaseNotes> = {
  en,
  zh,
  'zh-hk': zhHk,
  'zh-tw': zhTw,
  'zh-ss': zhSs,
  cat,
  lzh,
}

export function releaseNotesFor(language: string): ReleaseNotes {
  return Object.hasOwn(releaseNotesTable, language) ? releaseNotesTable[language] : en
}

// "CABLE Input (VB-Audio Virtual Cable)", "VB-Audio Cable A".
export function vbCableDevice(devices: string[]): string | null {
  return devices.find((name) => /cable.*input|vb-audio.*cable/i.test(name)) ?? null
}

export function steamMicrophoneDevice(devices: string[]): string | null {
  return devices.find((name) => name.toLowerCase().includes('steam streaming microphone')) ?? null
}
