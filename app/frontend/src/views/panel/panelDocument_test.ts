import { afterEach, describe, expect, it } from 'vitest'
import { buildPanelDocument, consoleForwarder } from './panelDocument'
import { panelRequest } from './usePluginPanelBridge'

afterEach(() => document.documentElement.removeAttribute('style'))

describe('buildPanelDocument', () => {
  it('copies the root custom properties, runs the forwarder first and keeps the markup unchanged', () => {
    const root = document.documentElement
    root.style.setProperty('--primary', '215 35% 55%')
    root.style.setProperty('--surface', '0 0% 100%')
    root.style.setProperty('color', 'red')
    const markup = '<div id="x" onclick="go()">Hi &amp; <b>bye</b></div><script>console.log(1)</script>'
    const text = buildPanelDocument(markup)
    const style = text.slice(0, text.indexOf('</style>'))
    expect(style).toContain(':root {\n')
    expect(style).toContain('\n--primary: 215 35% 55%;')
    expect(style).toContain('\n--surface: 0 0% 100%;')
    expect(style).not.toContain('color')
    expect(text.indexOf(consoleForwarder)).toBe(text.indexOf('</style>') + '</style>'.length)
    expect(text.endsWith(consoleForwarder + markup)).toBe(true)
  })
})

describe('panel requests', () => {
  const cases: Array<[string, string, Record<string, unknown>, unknown]> = [
    ['get_config asks for the view plugin only', 'get_config', { id: 'other' }, ['get_plugin_config', { id: 'pad' }]],
    ['set_config without a key stores under the empty key', 'set_config', { value: 3 }, ['set_plugin_config', { id: 'pad', key: '', value: 3 }]],
    ['trigger without payload sends null', 'trigger', { action: 'go' }, ['plugin_trigger', { pluginId: 'pad', action: 'go', payload: null }]],
    ['play sends its arguments as JSON', 'play', { id: 's1' }, ['plugin_trigger', { pluginId: 'pad', action: 'play', payload: '{"id":"s1"}' }]],
    [
      'log with only a message is level info',
      'log',
      { message: 'hi' },
      ['plugin_trigger', { pluginId: 'pad', action: 'log', payload: '{"level":"info","message":"hi"}' }],
    ],
    ['get_logs', 'get_logs', {}, ['get_plugin_logs', { id: 'pad' }]],
    ['locale', 'locale', {}, ['get_app_locale', {}]],
    ['an unknown request has no command', 'reload', {}, null],
  ]
  it.each(cases)('%s', (_name, api, args, expected) => {
    const request = panelRequest('pad', api, args)
    expect(request && [request.command, request.args]).toEqual(expected)
  })
})
