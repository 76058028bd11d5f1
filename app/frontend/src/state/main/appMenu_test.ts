import { describe, expect, it } from 'vitest'
import { buildAppMenu, validateAppMenu, type AppMenuState, type MenuNode } from './appMenu'

const state: AppMenuState = {
  windowVisible: true,
  isStreaming: false,
  isMuted: true,
  isMonitoring: false,
  pocketMode: false,
  connectionMode: 'usb',
  isAutoBind: false,
  selectedIp: '192.168.1.5',
  interfaces: [
    { ip: '192.168.1.5', name: 'eth0' },
    { ip: '10.0.0.2', name: 'wlan0' },
  ],
  language: 'en',
}
const echo = (key: string) => key

function find(nodes: MenuNode[], match: (node: MenuNode) => boolean): MenuNode | undefined {
  for (const node of nodes) {
    if (match(node)) return node
    if (node.kind === 'submenu') {
      const inner = find(node.items, match)
      if (inner) return inner
    }
  }
  return undefined
}

describe('buildAppMenu', () => {
  it('builds six sound submenus from the state', () => {
    const menu = buildAppMenu(state, echo)
    expect(validateAppMenu(menu)).toBeNull()
    expect(menu.map((node) => (node.kind === 'submenu' ? node.label : node.kind))).toEqual([
      'Sonvex',
      'menu.service',
      'menu.view',
      'menu.edit',
      'menu.window',
      'menu.help',
    ])
    const iface = find(menu, (n) => n.kind === 'submenu' && n.label === 'menu.networkInterface')
    expect(iface).toMatchObject({ enabled: false })
    expect(find(menu, (n) => 'id' in n && n.id === 'menu:iface:192.168.1.5')).toMatchObject({
      label: '192.168.1.5 (eth0)',
      checked: true,
    })
    expect(find(menu, (n) => 'id' in n && n.id === 'menu:mute')).toMatchObject({ checked: true })
    expect(find(menu, (n) => 'id' in n && n.id === 'menu:lang:en')).toMatchObject({ checked: true, label: 'English' })
    expect(find(menu, (n) => n.kind === 'predefined' && n.name === 'fullscreen')).toBeDefined()
    expect(find(buildAppMenu({ ...state, pocketMode: true }, echo), (n) => n.kind === 'predefined' && n.name === 'fullscreen')).toBeUndefined()
  })
})

describe('validateAppMenu', () => {
  const sub = (items: MenuNode[]): MenuNode => ({ kind: 'submenu', label: 'File', items })
  const cases: Array<[string, MenuNode[], string | null]> = [
    ['an empty bar', [], null],
    ['an item at the top', [{ kind: 'item', id: 'menu:about', label: 'About' }], 'item[0]: the menu bar holds submenus only'],
    ['a blank system label', [sub([{ kind: 'predefined', name: 'quit', label: ' ' }])], 'submenu[0] › predefined[0]: predefined entry needs a label'],
    [
      'an empty check label, deep down',
      [sub([{ kind: 'separator' }, sub([{ kind: 'check', id: 'menu:mute', label: '', checked: false }])])],
      'submenu[0] › submenu[1] › check[0]: empty label',
    ],
    [
      'an id without the prefix',
      [sub([{ kind: 'item', id: 'about', label: 'About' }])],
      'submenu[0] › item[0]: id "about" is missing the "menu:" prefix',
    ],
  ]
  it.each(cases)('%s', (_name, menu, problem) => expect(validateAppMenu(menu)).toBe(problem))
})
