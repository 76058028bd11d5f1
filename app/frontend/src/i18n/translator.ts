import { ref, type Ref } from 'vue'
import { compile, render, type Compiled, type Params } from './compile'

export type MessageTree = { [name: string]: string | MessageTree }
export type Table = Map<string, Compiled>

export function flatten(tree: MessageTree, prefix = '', into: Table = new Map()): Table {
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') into.set(key, compile(value))
    else flatten(value, key, into)
  }
  return into
}

export type TableLoader = (language: string) => Promise<MessageTree>

export interface Translator {
  readonly language: Ref<string>
  t(key: string, params?: Params): string
  has(key: string): boolean
  // Loads the language's table first, then switches to it.
  switchTo(language: string): Promise<void>
  load(language: string): Promise<void>
}

// Lookup: the current language, then the fallback, then the key itself.
export function createTranslator(load: TableLoader, fallback: string): Translator {
  const tables = new Map<string, Table>()
  const pending = new Map<string, Promise<void>>()
  const language = ref(fallback)
  // Bumped when a table arrives, so texts read before it render again.
  const loaded = ref(0)
  let latest = 0

  function loadTable(code: string): Promise<void> {
    if (tables.has(code)) return Promise.resolve()
    let job = pending.get(code)
    if (!job) {
      job = load(code).then(
        (tree) => {
          tables.set(code, flatten(tree))
          loaded.value++
        },
        (error) => {
          pending.delete(code)
          throw error
        },
      )
      pending.set(code, job)
    }
    return job
  }

  function lookup(key: string): Compiled | undefined {
    void loaded.value
    return tables.get(language.value)?.get(key) ?? tables.get(fallback)?.get(key)
  }

  return {
    language,
    t: (key, params) => {
      const compiled = lookup(key)
      return compiled ? render(compiled, params) : key
    },
    has: (key) => lookup(key) !== undefined,
    load: loadTable,
    async switchTo(code) {
      const ticket = ++latest
      try {
        await loadTable(code)
      } catch (error) {
        console.error(`loading the ${code} texts failed:`, error)
        return
      }
      // A later switch that finished first wins.
      if (ticket === latest) language.value = code
    },
  }
}
