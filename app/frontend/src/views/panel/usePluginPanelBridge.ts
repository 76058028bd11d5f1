import { invoke } from '../../bridge'
import { errorText } from '../../bridge'
import type { Ref } from 'vue'

type Args = Record<string, unknown>

interface Request {
  command: string
  args: Args
}

// The panel's request as a command for this plugin. The plugin id is always the
// view's own, never one from the message.
export function panelRequest(pluginId: string, api: string, args: Args): Request | null {
  const text = (value: unknown) => (value === undefined || value === null ? '' : value)
  switch (api) {
    case 'get_config':
      return { command: 'get_plugin_config', args: { id: pluginId } }
    case 'set_config':
      return { command: 'set_plugin_config', args: { id: pluginId, key: text(args.key), value: args.value ?? null } }
    case 'trigger':
      return {
        command: 'plugin_trigger',
        args: { pluginId, action: text(args.action), payload: args.payload ?? null },
      }
    case 'open_window':
    case 'play':
      return { command: 'plugin_trigger', args: { pluginId, action: api, payload: JSON.stringify(args) } }
    case 'log':
      return {
        command: 'plugin_trigger',
        args: {
          pluginId,
          action: 'log',
          payload: JSON.stringify({ level: args.level ?? 'info', message: args.message ?? '' }),
        },
      }
    case 'get_logs':
      return { command: 'get_plugin_logs', args: { id: pluginId } }
    case 'get_sync_status':
      return { command: 'get_plugin_sync_status', args: {} }
    case 'locale':
      return { command: 'get_app_locale', args: {} }
    default:
      return null
  }
}

function isObject(value: unknown): value is Args {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Answers the bridge messages of one frame; everything else is dropped unanswered.
export function usePluginPanelBridge(
  pluginId: () => string,
  frame: Ref<HTMLIFrameElement | null | undefined>,
): { handleMessage(event: MessageEvent): void } {
  function handleMessage(event: MessageEvent): void {
    const source = frame.value?.contentWindow
    if (!source || event.source !== source) return
    const data = event.data
    if (!isObject(data) || data.__sonvex !== 1 || typeof data.id !== 'string' || typeof data.api !== 'string') return
    const { id, api } = data
    const reply = (answer: Args) => source.postMessage({ __sonvex: 1, id, ...answer }, '*')
    const request = panelRequest(pluginId(), api, isObject(data.args) ? data.args : {})
    if (!request) {
      reply({ ok: false, error: `unknown panel api: ${api}` })
      return
    }
    invoke(request.command, request.args).then(
      (value) => reply({ ok: true, value }),
      (error) => reply({ ok: false, error: errorText(error) }),
    )
  }
  return { handleMessage }
}
