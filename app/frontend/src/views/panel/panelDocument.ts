// The frame document of a plugin panel: the host's colour tokens, the console
// forwarder, then the panel's own markup unchanged.

function customPropertyNames(root: HTMLElement): string[] {
  const names = new Set<string>()
  const collect = (style: CSSStyleDeclaration) => {
    for (let i = 0; i < style.length; i++) {
      const name = style.item(i)
      if (name.startsWith('--')) names.add(name)
    }
  }
  collect(window.getComputedStyle(root))
  collect(root.style)
  // Engines that leave custom properties out of the computed list still declare them in rules.
  for (const sheet of Array.from(document.styleSheets)) {
    let rules: CSSRuleList
    try {
      rules = sheet.cssRules
    } catch {
      continue
    }
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule && root.matches(rule.selectorText)) collect(rule.style)
    }
  }
  return [...names]
}

export function rootTokenRule(root: HTMLElement = document.documentElement): string {
  const computed = window.getComputedStyle(root)
  const lines = customPropertyNames(root).map((name) => {
    const value = (computed.getPropertyValue(name) || root.style.getPropertyValue(name)).trim()
    return `${name}: ${value};`
  })
  return `:root {\n${lines.join('\n')}\n}`
}

// Runs first in the frame: console output and uncaught errors go to the host as
// "log" requests; the console still prints locally. Answers are not awaited.
export const consoleForwarder = `<script>
(function () {
  function text(value) {
    if (typeof value === 'string') return value
    try {
      var json = JSON.stringify(value)
      return json === undefined ? String(value) : json
    } catch (e) {
      return String(value)
    }
  }
  function post(level, message) {
    try {
      parent.postMessage({ __sonvex: 1, id: 'console-' + Math.random().toString(36).slice(2),
        api: 'log', args: { level: level, message: message } }, '*')
    } catch (e) {}
  }
  var levels = { log: 'info', warn: 'warn', error: 'error' }
  Object.keys(levels).forEach(function (name) {
    var original = console[name]
    console[name] = function () {
      var args = Array.prototype.slice.call(arguments)
      post(levels[name], args.map(text).join(' '))
      return original.apply(console, args)
    }
  })
  window.addEventListener('error', function (event) {
    post('error', 'uncaught: ' + (event.message || String(event.error)))
  })
})()
</script>`

export function buildPanelDocument(markup: string, root: HTMLElement = document.documentElement): string {
  return `<style>${rootTokenRule(root)}</style>${consoleForwarder}${markup}`
}
