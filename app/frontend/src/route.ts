export type Route =
  | { view: 'app' }
  | { view: 'settings' }
  | { view: 'panel'; pluginId: string; panelId: string }

function decode(piece: string): string {
  try {
    return decodeURIComponent(piece)
  } catch {
    return piece
  }
}

// "#/plugin/{plugin}/{panel}", exactly "#/settings", else the main window.
export function routeOf(hash: string): Route {
  const pluginPrefix = '#/plugin/'
  if (hash.startsWith(pluginPrefix)) {
    const rest = hash.slice(pluginPrefix.length)
    const slash = rest.indexOf('/')
    const pluginId = slash < 0 ? rest : rest.slice(0, slash)
    const panelId = slash < 0 ? '' : rest.slice(slash + 1)
    return { view: 'panel', pluginId: decode(pluginId), panelId: decode(panelId) }
  }
  if (hash === '#/settings') return { view: 'settings' }
  return { view: 'app' }
}
