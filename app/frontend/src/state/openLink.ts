import { openUrl } from '../bridge'
import { t } from '../i18n'
import { showNotice } from './messageBox'

// Opens an address in the system's handler; when none can be opened the user is
// told, with the address to copy by hand, instead of nothing happening.
export async function openLink(url: string): Promise<boolean> {
  try {
    await openUrl(url)
    return true
  } catch (error) {
    console.error('Opening the address failed:', error)
    await showNotice({
      title: t('dialogs.link.title'),
      message: t('dialogs.link.message', { url }),
      confirmLabel: t('dialogs.close'),
      tone: 'error',
    })
    return false
  }
}
