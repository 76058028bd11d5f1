import { describe, expect, it } from 'vitest'
import { renderReadme, sanitizeReadmeHtml } from './renderReadme'

// The rendered markup as the view would hold it.
function rendered(markdown: string, base?: string): HTMLElement {
  const box = document.createElement('div')
  box.innerHTML = renderReadme(markdown, { base })
  return box
}

describe('renderReadme', () => {
  it.each([
    ['a script element', 'Hi <script>alert(1)</script> there'],
    ['a script split around another', 'x <scr<script>y</script>ipt>alert(1)</script>'],
    ['a script in a fenced block', '```\n<script>alert(1)</script>\n```'],
    ['an event attribute', '<p onclick="alert(1)">Hi</p>'],
    ['an event attribute after a slash', '<img/src="https://a.example/x.png"/onerror=alert(1)>'],
    ['a frame and a form', '<iframe srcdoc="<script>1</script>"></iframe><form><input></form>'],
    ['a style', '<p style="position:fixed">Hi</p><style>*{}</style>'],
    ['a markdown address closing its quote', '[x](#"onmouseover="alert(1))'],
  ])('leaves nothing active of %s', (_, markdown) => {
    const box = rendered(markdown)
    expect(box.querySelector('script, iframe, form, input, style, [style]')).toBeNull()
    for (const element of box.querySelectorAll('*')) {
      expect([...element.attributes].filter((a) => a.name.startsWith('on'))).toEqual([])
    }
  })

  it.each([
    ['an HTML link', '<a href="javascript:alert(1)">x</a>'],
    ['a blank before the colon', '<a href=" JavaScript :alert(1)">x</a>'],
    ['an entity-encoded scheme', '<a href="&#106;avascript&#58;alert(1)">x</a>'],
    ['a markdown link', '[x](javascript:alert(1))'],
    ['an HTML document address', '<a href="data:text/html,<b>x</b>">x</a>'],
  ])('turns the address of %s into "#"', (_, markdown) => {
    const link = rendered(markdown).querySelector('a')!
    expect(link.getAttribute('href')).toBe('#')
    expect(link.getAttributeNames().filter((name) => !['href', 'target', 'rel'].includes(name))).toEqual([])
  })

  it('keeps web links outside the page and resolves relative addresses against the README', () => {
    const box = rendered('[Docs](docs/a.md "title") and ![shot](img/s.png)', 'https://files.example/p/README.md')
    const link = box.querySelector('a')!
    expect(link.getAttribute('href')).toBe('https://files.example/p/docs/a.md')
    expect(link.getAttribute('target')).toBe('_blank')
    expect(link.getAttribute('rel')).toBe('noreferrer noopener')
    expect(link.textContent).toBe('Docs')
    expect(box.querySelector('img')!.getAttribute('src')).toBe('https://files.example/p/img/s.png')
  })

  it('drops a picture whose address is not a web address', () => {
    expect(rendered('<img src="file:///etc/passwd">').querySelector('img')?.hasAttribute('src')).toBe(false)
  })

  it('escapes fenced and inline code and puts it back as code', () => {
    const box = rendered('```html\n<script>alert(1)</script>\n**not bold**\n```\n\nRun `<b>&"x"</b>` now')
    expect(box.querySelector('pre > code')!.textContent).toBe('<script>alert(1)</script>\n**not bold**')
    expect(box.querySelector('p > code')!.textContent).toBe('<b>&"x"</b>')
    expect(box.querySelector('script, b, strong')).toBeNull()
  })

  it('builds headings, emphasis, paragraphs, quotes, rules and lists', () => {
    const markdown = [
      '# Title',
      '###### Small',
      '',
      'Some ***both*** **bold** and *it* text',
      'on two lines',
      '',
      '> quoted',
      '',
      '---',
      '',
      '- one',
      '* two',
      '',
      '1. first',
      '2. second',
    ].join('\n')
    expect(renderReadme(markdown)).toBe(
      [
        '<h1>Title</h1>\n<h6>Small</h6>',
        '<p>Some <strong><em>both</em></strong> <strong>bold</strong> and <em>it</em> text<br>on two lines</p>',
        '<blockquote>quoted</blockquote>',
        '<hr>',
        '<ul><li>one</li>\n<li>two</li></ul>',
        '<ol><li>first</li>\n<li>second</li></ol>',
      ].join('\n\n'),
    )
  })
})

describe('sanitizeReadmeHtml', () => {
  it.each([
    ['<SCRIPT>x</SCRIPT>ok', 'ok'],
    ['<a href="https://x.example/online" title="on">k</a>', '<a href="https://x.example/online" title="on">k</a>'],
    ['<a HREF=vbscript:x OnClick=y>k</a>', '<a HREF="#">k</a>'],
    ['<img src="data : text/html;base64,xx">', '<img src="#">'],
    ['<button>x</button><svg><g/></svg>after', 'after'],
  ])('%s gives %s', (html, expected) => {
    expect(sanitizeReadmeHtml(html)).toBe(expected)
  })
})
