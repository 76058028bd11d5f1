import { callShell } from './native'

export interface FileFilter {
  name: string
  extensions: string[]
}

// One file, no folders; null when the user cancels.
export async function pickFile(filters: FileFilter[] = []): Promise<string | null> {
  const path = await callShell('dialog_open', { filters, multiple: false, directory: false })
  return typeof path === 'string' && path !== '' ? path : null
}

export async function openUrl(url: string): Promise<void> {
  await callShell('opener_open_url', { url })
}

async function notificationsGranted(): Promise<boolean> {
  const permission = typeof Notification === 'undefined' ? 'default' : Notification.permission
  if (permission === 'default') return (await callShell('notification_is_permission_granted')) === true
  return permission === 'granted'
}

export async function notifyDesktop(body: string, title = 'Sonvex'): Promise<void> {
  if (!(await notificationsGranted())) {
    // Whatever the user answers, the notification is still offered to the shell.
    await callShell('notification_request_permission')
  }
  await callShell('notification_send', { title, body })
}

export async function isAutostartEnabled(): Promise<boolean> {
  return (await callShell('autostart_is_enabled')) === true
}

export async function enableAutostart(): Promise<void> {
  await callShell('autostart_enable')
}

export async function disableAutostart(): Promise<void> {
  await callShell('autostart_disable')
}

export async function pageReady(view: string): Promise<void> {
  await callShell('page_ready', { view })
}

export async function writeClipboardText(text: string): Promise<void> {
  await callShell('clipboard_write_text', { text })
}

// The platform's credential store, per user: where secrets such as access codes
// live instead of local storage. Null when nothing is stored under the key; an
// empty value removes the key.
export async function credentialsGet(key: string): Promise<string | null> {
  const value = await callShell('credentials_get', { key })
  return typeof value === 'string' ? value : null
}

export async function credentialsSet(key: string, value: string): Promise<void> {
  await callShell('credentials_set', { key, value })
}
