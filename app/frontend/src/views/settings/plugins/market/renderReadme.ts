import createPurifier from 'dompurify'

// A plugin's README, from the small markdown dialect plugin authors write, to
// markup the market view inserts. The regular-expression pass alone can be
// outwitted (entity-encoded schemes, tags reassembled from pieces), and the page
// can call every command, so DOMPurify has the last word with an allowlist of
// what the dialect produces.

const blockMark = '\u0000B'
const inlineMark = '\u0000I'

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

const droppedElements = [
  'script',
  'style',
  'iframe',
  'object',
  'embed',
  'form',
  'input',
  'textarea',
  'select',
  'button',
  'meta',
  'link',
  'base',
  'svg',
  'math',
]
const droppedNames = droppedElements.join('|')
// Tag patterns stop at "<" so that hostile input (many openings never closed)
// costs one pass, not one pass per opening.
const droppedOpening = new RegExp(`<(${droppedNames})\\b[^<>]*>`, 'gi')
const droppedTag = new RegExp(`<\\/?(?:${droppedNames})\\b[^<>]*>`, 'gi')
const openingTag = /<([a-z][\w-]*)((?:"[^"<>]*"|'[^'<>]*'|[^'"<>])*)>/gi
const attribute = /([^\s"'>/=]+)(?:\s*=\s*("[^"]*"|'[^']*'|[^\s"'>]+))?/g
const scriptAddress = /^\s*(?:(?:java|vb)script\s*:|data\s*:\s*text\/html)/i

function isScriptAddress(address: string): boolean {
  return scriptAddress.test(address)
}

// Each element of these names with its content. A closing tag is looked for only
// where one is known to follow.
function dropElements(html: string): string {
  const lastClose = new Map<string, number>()
  const closing = (name: string) => new RegExp(`<\\/${name}\\s*>`, 'gi')
  let out = ''
  let from = 0
  droppedOpening.lastIndex = 0
  for (let match; (match = droppedOpening.exec(html)); ) {
    const name = match[1].toLowerCase()
    if (!lastClose.has(name)) {
      let last = -1
      for (const found of html.matchAll(closing(name))) last = found.index
      lastClose.set(name, last)
    }
    const bodyStart = droppedOpening.lastIndex
    if (bodyStart > lastClose.get(name)!) continue
    const close = closing(name)
    close.lastIndex = bodyStart
    close.exec(html)
    out += html.slice(from, match.index)
    from = droppedOpening.lastIndex = close.lastIndex
  }
  return out + html.slice(from)
}

// Removing one tag can join the pieces around it into another; a few rounds
// undo the usual tricks and DOMPurify sees to the rest.
const maxRounds = 8

// The markup of the text outside code: elements that run or embed things go with
// their content, event and frame attributes go, script addresses become "#".
export function sanitizeReadmeHtml(html: string): string {
  let out = html
  for (let round = 0; round < maxRounds; round++) {
    const previous = out
    out = dropElements(out)
    if (out !== previous) continue
    out = out.replace(droppedTag, '')
    if (out === previous) break
  }
  return out.replace(openingTag, (_, name: string, rest: string) => {
    const kept: string[] = []
    for (const [whole, key, value] of rest.matchAll(attribute)) {
      const lower = key.toLowerCase()
      if (lower.startsWith('on') || lower === 'srcdoc' || lower === 'formaction') continue
      const bare = value?.replace(/^["']|["']$/g, '') ?? ''
      kept.push((lower === 'href' || lower === 'src') && isScriptAddress(bare) ? `${key}="#"` : whole)
    }
    const closing = /\/\s*$/.test(rest) ? ' /' : ''
    return `<${name}${kept.map((item) => ' ' + item).join('')}${closing}>`
  })
}

// Addresses written in markdown syntax get the same treatment as those in tags.
function safeAddress(address: string): string {
  return isScriptAddress(address) ? '#' : escapeHtml(address)
}

const heading = /^(#{1,6})[ \t]+(.+)$/
const rule = /^[ \t]*(?:-{3,}|\*{3,}|_{3,})[ \t]*$/
const bullet = /^[-*][ \t]+(.*)$/
const numbered = /^\d+\.[ \t]+(.*)$/

// Headings, quotes, rules and list items, in one pass over the lines; each run
// of items is one list, numbered when its first item is. The inline rules that
// run later leave line starts alone, so doing these first changes nothing.
function lineBlocks(text: string): string {
  const lines = text.split('\n')
  let list: 'ul' | 'ol' | null = null
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    let item: string | null = null
    let match: RegExpExecArray | null
    if ((match = heading.exec(line))) {
      const level = match[1].length
      lines[i] = `<h${level}>${match[2].trim()}</h${level}>`
    } else if (line.startsWith('>')) {
      lines[i] = `<blockquote>${line.replace(/^>[ \t]?/, '')}</blockquote>`
    } else if (rule.test(line)) {
      lines[i] = '<hr>'
    } else if ((match = bullet.exec(line) ?? numbered.exec(line))) {
      item = match[1]
    }
    if (item === null) {
      if (list) lines[i - 1] += `</${list}>`
      list = null
      continue
    }
    const open = list ? '' : `<${(list = /^\d/.test(line) ? 'ol' : 'ul')}>`
    lines[i] = `${open}<li>${item}</li>`
  }
  if (list) lines[lines.length - 1] += `</${list}>`
  return lines.join('\n')
}

function markdownToHtml(text: string): string {
  let out = lineBlocks(text)
  out = out
    .replace(/\*\*\*(?!\s)([^*\n]+?)\*\*\*/g, '<strong><em>$1</em></strong>')
    .replace(/\*\*(?!\s)([^*\n]+?)\*\*/g, '<strong>$1</strong>')
    .replace(/(?<!\*)\*(?![\s*])([^*\n]+?)\*(?!\*)/g, '<em>$1</em>')
  out = out
    .replace(
      /!\[([^\]\n]*)\]\(\s*([^)\s]*)[^)\n]*\)/g,
      (_, alt: string, address: string) =>
        `<img src="${safeAddress(address)}" alt="${escapeHtml(alt)}" class="readme-image">`,
    )
    .replace(
      /\[([^\]\n]+)\]\(\s*([^)\s]*)[^)\n]*\)/g,
      (_, label: string, address: string) =>
        `<a href="${safeAddress(address)}" target="_blank" rel="noreferrer noopener">${label}</a>`,
    )
  const blockStart = /^<(?:h[1-6]|ul|ol|li|pre|blockquote|img|hr|div|table|p|details|figure|section)\b/i
  const codeBlock = new RegExp(`^${blockMark}\\d+\u0000$`)
  return out
    .split(/\n[ \t]*\n/)
    .map((block) => block.trim())
    .filter((block) => block !== '')
    .map((block) => (codeBlock.test(block) || blockStart.test(block) ? block : `<p>${block.replace(/\n/g, '<br>')}</p>`))
    .join('\n\n')
}

const allowedTags = [
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'p',
  'br',
  'strong',
  'em',
  'a',
  'img',
  'ul',
  'ol',
  'li',
  'blockquote',
  'hr',
  'pre',
  'code',
  'table',
  'thead',
  'tbody',
  'tfoot',
  'tr',
  'th',
  'td',
  'caption',
  'details',
  'summary',
]
const allowedAttributes = ['href', 'src', 'alt', 'title', 'target', 'rel', 'class', 'open', 'colspan', 'rowspan']

let purifier: ReturnType<typeof createPurifier> | undefined
let baseAddress: string | undefined

function resolve(address: string): string {
  if (!baseAddress || address.startsWith('#')) return address
  try {
    return new URL(address, baseAddress).href
  } catch {
    return address
  }
}

// The last word on the markup: only what the dialect produces, web addresses only.
export function purifyReadme(html: string, base?: string): string {
  if (!purifier) {
    purifier = createPurifier(window)
    purifier.addHook('uponSanitizeAttribute', (_node, event) => {
      if (event.attrName === 'href') {
        const address = resolve(event.attrValue.trim())
        event.attrValue = /^(?:https?:|mailto:|#)/i.test(address) ? address : '#'
      } else if (event.attrName === 'src') {
        const address = resolve(event.attrValue.trim())
        if (/^https?:/i.test(address)) event.attrValue = address
        else event.keepAttr = false
      }
    })
  }
  baseAddress = base
  try {
    return purifier.sanitize(html, {
      ALLOWED_TAGS: allowedTags,
      ALLOWED_ATTR: allowedAttributes,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
    })
  } finally {
    baseAddress = undefined
  }
}

export interface ReadmeOptions {
  // The README's own address: relative links and pictures resolve against it.
  base?: string
}

// The dialect's markup with code escaped, before the DOMPurify pass.
export function readmeMarkup(markdown: string): string {
  const blocks: string[] = []
  const spans: string[] = []
  let text = markdown.replace(/\r\n?/g, '\n').replace(/\u0000/g, '')
  text = text.replace(/```[^\n`]*\n([\s\S]*?)\n?```/g, (_, code: string) => {
    blocks.push(escapeHtml(code))
    return `${blockMark}${blocks.length - 1}\u0000`
  })
  text = text.replace(/`([^`\n]+)`/g, (_, code: string) => {
    spans.push(escapeHtml(code))
    return `${inlineMark}${spans.length - 1}\u0000`
  })
  return markdownToHtml(sanitizeReadmeHtml(text))
    .replace(/\u0000B(\d+)\u0000/g, (_, n: string) => `<pre><code>${blocks[Number(n)]}</code></pre>`)
    .replace(/\u0000I(\d+)\u0000/g, (_, n: string) => `<code>${spans[Number(n)]}</code>`)
}

export function renderReadme(markdown: string, options: ReadmeOptions = {}): string {
  return purifyReadme(readmeMarkup(markdown), options.base)
}
