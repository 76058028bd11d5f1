// A text compiled once into literal pieces and named slots. "{name}" is a slot;
// "{'x'}" is the literal x, which is how a text writes a brace of its own.
export type Piece = string | { slot: string }
export type Compiled = readonly Piece[]

const token = /\{\s*(?:'([^']*)'|([A-Za-z_][\w]*))\s*\}/g

export function compile(text: string): Compiled {
  const pieces: Piece[] = []
  let literal = ''
  let last = 0
  for (const match of text.matchAll(token)) {
    literal += text.slice(last, match.index)
    if (match[1] !== undefined) {
      literal += match[1]
    } else {
      if (literal) pieces.push(literal)
      literal = ''
      pieces.push({ slot: match[2] })
    }
    last = match.index + match[0].length
  }
  literal += text.slice(last)
  if (literal || pieces.length === 0) pieces.push(literal)
  return pieces
}

export type Params = Record<string, string | number | boolean | null | undefined>

// A slot without a parameter stays as written, so a missing value shows.
export function render(compiled: Compiled, params?: Params): string {
  let out = ''
  for (const piece of compiled) {
    if (typeof piece === 'string') out += piece
    else {
      const value = params?.[piece.slot]
      out += value === undefined || value === null ? `{${piece.slot}}` : String(value)
    }
  }
  return out
}

export function slotNames(text: string): string[] {
  return compile(text)
    .filter((piece): piece is { slot: string } => typeof piece !== 'string')
    .map((piece) => piece.slot)
}
