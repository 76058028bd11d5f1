import type { Params } from '../../i18n'
import type { ConnectionMode } from './records'

// The application menu bar as the back end reads it.
export type MenuNode =
  | { kind: 'item'; id: string; label: string; accelerator?: string }
  | { kind: 'check'; id: string; label: string; checked: boolean }
  | { kind: 'submenu'; label: string; items: MenuNode[]; enabled?: boolean; role?: string }
  | { kind: 'separator' }
  | { kind: 'predefined'; name: string; label: string }

export interface AppMenuState {
  windowVisible: boolean
  isStreaming: boolean
  isMuted: boolean
  isMonitoring: boolean
  pocketMode: boolean
  connectionMode: ConnectionMode
  isAutoBind: boolean
  selectedIp: string
  interfaces: Array<{ ip: string; name: string }>
  language: string
}

export const menuPrefix = 'menu:'

// Fixed labels: each language is named in itself.
export const menuLanguages: Array<[string, string]> = [
  ['zh', '简体中文'],
  ['en', 'English'],
  ['cat', '喵喵语 (´,,•ω•,,)'],
  ['zh-hk', '粤语'],
  ['zh-tw', '繁體中文（台灣）'],
  ['zh-ss', '中国人（坚硬）'],
  ['lzh', '文言'],
]
const menuModes: Array<[ConnectionMode, string]> = [
  ['wifi', 'Wi-Fi'],
  ['usb', 'USB'],
  ['web', 'Web'],
]

type Translate = (key: string, params?: Params) => string

const separator: MenuNode = { kind: 'separator' }
const item = (suffix: string, label: string, accelerator?: string): MenuNode =>
  accelerator ? { kind: 'item', id: menuPrefix + suffix, label, accelerator } : { kind: 'item', id: menuPrefix + suffix, label }
const check = (suffix: string, label: string, checked: boolean): MenuNode => ({
  kind: 'check',
  id: menuPrefix + suffix,
  label,
  checked,
})
const system = (name: string, label: string): MenuNode => ({ kind: 'predefined', name, label })

export function buildAppMenu(state: AppMenuState, t: Translate): MenuNode[] {
  const interfaces: MenuNode[] = [check('iface:auto', t('app.ipSelector.allInterfaces'), state.isAutoBind)]
  if (state.interfaces.length > 0) {
    interfaces.push(separator)
    for (const entry of state.interfaces) {
      const chosen = !state.isAutoBind && entry.ip === state.selectedIp
      interfaces.push(check(`iface:${entry.ip}`, `${entry.ip} (${entry.name})`, chosen))
    }
  }
  const view: MenuNode[] = [
    check('pocket', t('menu.pocketMode'), state.pocketMode),
    separator,
    item('switch_cli', t('tray.switchCli')),
    item('switch_tui', t('tray.switchTui')),
    separator,
    {
      kind: 'submenu',
      label: t('menu.language'),
      items: menuLanguages.map(([code, label]) => check(`lang:${code}`, label, code === state.language)),
    },
  ]
  if (!state.pocketMode) view.push(separator, system('fullscreen', t('menu.fullscreen')))
  return [
    {
      kind: 'submenu',
      label: 'Sonvex',
      items: [
        item('about', t('menu.about')),
        separator,
        item('settings', t('menu.settings'), 'CmdOrCtrl+,'),
        separator,
        system('services', t('menu.services')),
        separator,
        system('hide', t('menu.hide')),
        system('hideOthers', t('menu.hideOthers')),
        system('showAll', t('menu.showAll')),
        separator,
        system('quit', t('menu.quit')),
      ],
    },
    {
      kind: 'submenu',
      label: t('menu.service'),
      items: [
        item('toggle_stream', t(state.isStreaming ? 'tray.stop' : 'tray.start'), 'CmdOrCtrl+Shift+S'),
        item('toggle_window', t(state.windowVisible ? 'tray.hide' : 'tray.show')),
        separator,
        {
          kind: 'submenu',
          label: t('menu.connectionMode'),
          items: menuModes.map(([mode, label]) => check(`mode:${mode}`, label, mode === state.connectionMode)),
        },
        {
          kind: 'submenu',
          label: t('menu.networkInterface'),
          enabled: state.connectionMode !== 'usb',
          items: interfaces,
        },
        separator,
        check('mute', t('menu.mute'), state.isMuted),
        check('monitoring', t('menu.monitoring'), state.isMonitoring),
      ],
    },
    { kind: 'submenu', label: t('menu.view'), items: view },
    {
      kind: 'submenu',
      label: t('menu.edit'),
      items: [
        system('undo', t('menu.undo')),
        system('redo', t('menu.redo')),
        separator,
        system('cut', t('menu.cut')),
        system('copy', t('menu.copy')),
        system('paste', t('menu.paste')),
        system('selectAll', t('menu.selectAll')),
      ],
    },
    {
      kind: 'submenu',
      label: t('menu.window'),
      role: 'window',
      items: [
        system('minimize', t('menu.minimize')),
        system('maximize', t('menu.zoom')),
        separator,
        system('closeWindow', t('menu.closeWindow')),
      ],
    },
    {
      kind: 'submenu',
      label: t('menu.help'),
      role: 'help',
      items: [
        item('website', t('menu.website')),
        item('docs', t('menu.docs')),
        item('github', t('menu.github')),
        item('issues', t('menu.issues')),
        separator,
        item('sponsors', t('menu.sponsors')),
        separator,
        item('log_dir', t('menu.openLogDir')),
        item('export_log', t('menu.exportLog')),
      ],
    },
  ]
}

const blank = (text: unknown) => typeof text !== 'string' || text.trim() === ''

// The first problem, depth first, as "submenu[1] › check[3]: empty label"; null for a sound menu.
export function validateAppMenu(menu: MenuNode[]): string | null {
  function walk(nodes: MenuNode[], path: string[], top: boolean): string | null {
    for (const [index, node] of nodes.entries()) {
      const here = [...path, `${node.kind}[${index}]`]
      const fail = (problem: string) => `${here.join(' › ')}: ${problem}`
      if (top && node.kind !== 'submenu') return fail('the menu bar holds submenus only')
      if (node.kind === 'predefined') {
        if (blank(node.label)) return fail('predefined entry needs a label')
      } else if (node.kind !== 'separator' && blank(node.label)) {
        return fail('empty label')
      }
      if ((node.kind === 'item' || node.kind === 'check') && !node.id.startsWith(menuPrefix)) {
        return fail(`id "${node.id}" is missing the "${menuPrefix}" prefix`)
      }
      if (node.kind === 'submenu') {
        const inner = walk(node.items, here, false)
        if (inner) return inner
      }
    }
    return null
  }
  return walk(menu, [], true)
}
