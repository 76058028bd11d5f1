// A stand-in for the shell's script object, for the pages under Chromium. Put
// in front of the page's own scripts (an init script); `globalThis.__sonvexFakeSetup`
// may first give {answers: {name: value}, rejects: {name: text}, credentials: {key: value}}.
// The controller is `window.fake`:
//   calls                     every command and shell operation, {name, args, label, kind}
//   answer(name, value | fn)  what a command answers from now on (fn gets the args)
//   reject(name, text)        the command rejects with that text from now on
//   emit(event, payload, label?)  an event to that window, or to every page
//   waitFor(name, ms = 30000) the first call of that name, made or to come
//   pending                   how many calls wait for their answer
;(() => {
  const setup = globalThis.__sonvexFakeSetup || {}
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)))

  function labelOf(hash) {
    if (hash.startsWith('#/plugin/')) {
      const rest = hash.slice('#/plugin/'.length)
      const slash = rest.indexOf('/')
      let id = slash < 0 ? rest : rest.slice(0, slash)
      try {
        id = decodeURIComponent(id)
      } catch {}
      return 'plugin-window-' + id.replaceAll('.', '-')
    }
    return hash === '#/settings' ? 'settings' : 'main'
  }

  const audioSettings = {
    gain: 0.0,
    nsEnabled: false,
    nsType: 'Silvane',
    nsIntensity: 50.0,
    dereverbEnabled: false,
    dereverbLevel: 50.0,
    agcEnabled: false,
    agcTarget: 16000.0,
    agcAttack: 50.0,
    agcDecay: 50.0,
    vadEnabled: false,
    vadThreshold: -40.0,
    aecEnabled: false,
    outputBufferMs: 300,
    processingChain: ['AEC', 'NoiseReduction', 'Dereverb', 'Equalizer', 'Amplifier', 'AGC', 'VAD'],
    equalizer: { enabled: false, preAmp: 0.0, gains: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0] },
  }
  const serverPrefs = {
    port: 8554,
    webPort: 8443,
    webAllowedOrigins: [],
    mode: 'wifi',
    bindAddress: '0.0.0.0',
    autoBind: true,
    outputDevice: '',
    muteSync: true,
  }
  const themeColors = {
    primary: '#6486b4',
    secondary: '#e3e6e8',
    tertiary: '#e3e6e8',
    surface: '#f9f9fa',
    surfaceVariant: '#dcdfe3',
    onSurface: '#363d49',
    error: '#c35d5d',
  }

  // The 81 commands of the back end, answered as the Linux build answers with
  // fresh settings, no plugins and no accent colour.
  const commandAnswers = {
    start_server: 'Server started',
    stop_server: 'Server is not running',
    get_streaming_status: { isServerRunning: false, isConnected: false, isMuted: false, platform: 'unknown' },
    get_web_status: { running: false, port: 8443, clientCount: 0, urls: [] },
    exit_app: null,
    allow_firewall: null,
    get_server_prefs: serverPrefs,
    save_server_prefs: 'saved',
    get_network_info: { ips: ['127.0.0.1'], port: 8554 },
    get_network_interfaces: [{ ip: '127.0.0.1', interface_name: 'lo' }],
    list_adb_devices: [],
    enable_usb_mode: { type: 'NoDevices' },
    get_audio_settings: audioSettings,
    update_audio_settings: 'saved',
    get_aec_status: { available: true, enabled: false, reason: null },
    set_monitoring: null,
    set_mute_state: null,
    set_spectrum_streaming: null,
    check_pipewire: { available: true, setup: true, device_exists: true, server: 'pipewire' },
    get_audio_devices: ['Sonvex Virtual Microphone', 'Speakers'],
    check_vbcable: false,
    install_vbcable: { success: false, error_type: 'install_failed', message: 'not available on this platform' },
    check_steam_audio: false,
    install_steam_audio: { success: false, error_type: 'install_failed', message: 'not available on this platform' },
    check_blackhole: { installed: false, switch_audio_source: false, device_name: null },
    set_blackhole_as_input: { success: false, message: 'not available on this platform' },
    restore_input_device: { success: false, message: 'not available on this platform' },
    list_plugins: [],
    get_plugin_sync_status: { deviceConnected: false, transportReady: false },
    set_plugin_enabled: null,
    uninstall_plugin: null,
    set_plugin_config: null,
    get_plugin_config: {},
    get_plugin_logs: [],
    plugin_trigger: null,
    open_plugins_dir: 'opened',
    preview_plugin_zip: null,
    import_plugin: 'imported',
    check_plugin_updates: [],
    get_cached_plugin_updates: null,
    update_plugin: '1.0.0',
    preview_plugin_from_url: null,
    install_plugin_from_url: 'installed',
    cancel_plugin_download: null,
    get_plugin_panel: '',
    get_plugin_panel_icons: {},
    open_plugin_window: null,
    show_main_window: null,
    hide_main_window: null,
    minimize_main_window: null,
    open_settings_window: null,
    start_window_drag: null,
    set_window_blur: false,
    set_window_shadow: false,
    set_window_effects: null,
    get_system_accent_color: { hex: '#5b7cfa', source: 'fallback', supported: false },
    set_tray_strings: null,
    set_tray_state: null,
    set_app_menu: null,
    set_dock_badge: null,
    apply_macos_window_layout: null,
    get_app_version: '2.2.3',
    check_app_update: {
      hasUpdate: false,
      currentVersion: '2.2.3',
      latestVersion: '2.2.3',
      releaseUrl: '',
      releaseNotes: '',
      isMirror: false,
      cdkExpiredTime: null,
    },
    get_sponsors: '{"ec":200,"data":{"list":[]}}',
    take_onboarding_reset: false,
    get_log_path: '/tmp/sonvex/logs/sonvex.log',
    get_log_content: '',
    open_log_dir: 'opened',
    export_log: null,
    get_app_locale: '',
    save_ui_prefs: null,
    get_theme_colors: themeColors,
    save_theme_colors: null,
    list_installed_themes: [],
    install_theme: null,
    get_installed_theme: { css: '', controlsThemeColor: true },
    remove_installed_theme: null,
    get_mode_status: { mode: 'none', pid: null, running: false },
    switch_to_cli: null,
    switch_to_tui: null,
    release_gui_lock: null,
  }
  // The credential store, in memory for the page's life, as without a Secret Service;
  // `setup.credentials` seeds it.
  const credentials = new Map(Object.entries(setup.credentials || {}))
  const shellAnswers = {
    credentials_get: ({ key }) => (credentials.has(key) ? credentials.get(key) : null),
    credentials_set: ({ key, value }) => {
      if (value) credentials.set(key, value)
      else credentials.delete(key)
      return null
    },
    window_is_minimized: false,
    window_is_visible: true,
    window_is_focused: true,
    tray_is_available: true,
    autostart_is_enabled: false,
    dialog_open: null,
    notification_is_permission_granted: true,
    notification_request_permission: 'granted',
  }

  const label = labelOf(location.hash)
  const answers = new Map()
  const rejections = new Map(Object.entries(setup.rejects || {}))
  for (const [name, value] of Object.entries(setup.answers || {})) answers.set(name, value)
  const calls = []
  let pending = 0
  const waiters = []
  const listeners = new Map()
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('sonvex-fake-bridge') : null

  function record(kind, name, args) {
    const call = { name, args: clone(args ?? {}), label, kind }
    calls.push(call)
    for (const waiter of waiters.slice()) {
      if (waiter.name !== name) continue
      waiters.splice(waiters.indexOf(waiter), 1)
      clearTimeout(waiter.timer)
      waiter.resolve(call)
    }
  }

  function reply(kind, name, args) {
    record(kind, name, args)
    pending++
    const answered = new Promise((resolve, reject) => {
      setTimeout(() => {
        if (rejections.has(name)) return reject(rejections.get(name))
        let value
        if (answers.has(name)) value = answers.get(name)
        else if (kind === 'invoke') {
          if (!(name in commandAnswers)) return reject(`unknown command: ${name}`)
          value = commandAnswers[name]
        } else value = shellAnswers[name] ?? null
        // An answer function may return a promise, to hold a call open.
        Promise.resolve()
          .then(() => (typeof value === 'function' ? value(clone(args ?? {})) : value))
          .then(
            (result) => resolve(clone(result)),
            (error) => reject(typeof error === 'string' ? error : String(error?.message ?? error)),
          )
      }, 0)
    })
    answered.then(
      () => pending--,
      () => pending--,
    )
    return answered
  }

  function deliver(event, payload) {
    for (const handler of (listeners.get(event) || []).slice()) {
      try {
        handler(clone(payload))
      } catch (error) {
        console.error('event handler failed:', error)
      }
    }
  }

  function emitEvent(event, payload, target) {
    if (target === undefined || target === null || target === label) deliver(event, payload)
    channel?.postMessage({ event, payload: clone(payload), target: target ?? null })
  }

  channel?.addEventListener('message', ({ data }) => {
    if (data.target === null || data.target === label) deliver(data.event, data.payload)
  })

  window.__sonvex = {
    label,
    invoke: (name, args) => reply('invoke', name, args),
    shell: (name, args) => reply('shell', name, args),
    emit: (event, payload, target) => {
      record('emit', event, { payload, target: target ?? null })
      emitEvent(event, payload, target)
      return Promise.resolve()
    },
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, [])
      listeners.get(event).push(handler)
      return () => {
        const list = listeners.get(event) || []
        const at = list.indexOf(handler)
        if (at >= 0) list.splice(at, 1)
      }
    },
  }

  window.fake = {
    label,
    calls,
    commandNames: Object.keys(commandAnswers),
    credentials,
    answer(name, value) {
      rejections.delete(name)
      answers.set(name, value)
    },
    reject(name, text) {
      rejections.set(name, text)
    },
    get pending() {
      return pending
    },
    emit: emitEvent,
    waitFor(name, ms = 30000) {
      const made = calls.find((call) => call.name === name)
      if (made) return Promise.resolve(made)
      return new Promise((resolve, reject) => {
        const waiter = { name, resolve }
        waiter.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1)
          reject(new Error(`no ${name} call within ${ms} ms`))
        }, ms)
        waiters.push(waiter)
      })
    },
  }
})()
