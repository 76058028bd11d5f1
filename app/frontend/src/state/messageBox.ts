import { computed, shallowRef } from 'vue'

// The page's own question and notice boxes, in place of the web view's raw ones:
// themed and translated like the rest of the window. Requests queue up; the
// window's MessageBox component shows the first and answers it.
export interface MessageBoxOptions {
  title: string
  message: string
  // Button texts; the caller passes them translated.
  confirmLabel: string
  cancelLabel?: string
  // An error notice takes the error colour.
  tone?: 'normal' | 'error'
}

interface Pending extends MessageBoxOptions {
  kind: 'confirm' | 'notice'
  id: number
  resolve: (answer: boolean) => void
}

const queue = shallowRef<Pending[]>([])
let next = 1

function push(kind: Pending['kind'], options: MessageBoxOptions): Promise<boolean> {
  return new Promise((resolve) => {
    queue.value = [...queue.value, { ...options, kind, id: next++, resolve }]
  })
}

// True when the user confirms; Cancel, Escape and the backdrop answer false.
export function askConfirm(options: MessageBoxOptions): Promise<boolean> {
  return push('confirm', options)
}

// Resolves when the user has closed the notice.
export async function showNotice(options: MessageBoxOptions): Promise<void> {
  await push('notice', options)
}

// The same notice is not queued twice while one is still open: a slider dragged
// against a full disk fails at every step.
export async function showNoticeOnce(options: MessageBoxOptions): Promise<void> {
  const same = queue.value.some((p) => p.kind === 'notice' && p.title === options.title && p.message === options.message)
  if (!same) await showNotice(options)
}

export function useMessageBox() {
  const current = computed(() => queue.value[0] ?? null)
  function answer(value: boolean): void {
    const [first, ...rest] = queue.value
    if (!first) return
    queue.value = rest
    first.resolve(first.kind === 'confirm' && value)
  }
  return { current, answer }
}
