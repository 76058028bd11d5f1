import { errorText } from '../bridge'
import { t } from '../i18n'
import { showNoticeOnce } from './messageBox'

// A save the back end refused, told in the page's own notice (and still logged to the
// console for whoever has it open).
export function tellSaveFailed(what: string, error: unknown): Promise<void> {
  console.error(`${what} failed:`, error)
  return showNoticeOnce({
    title: t('dialogs.saveFailed.title'),
    message: t('dialogs.saveFailed.message', { error: errorText(error) }),
    confirmLabel: t('dialogs.close'),
    tone: 'error',
  })
}

// Any other thing the user asked for that failed; action is the control's own
// (translated) label, so the notice names what did not happen.
export function tellCommandFailed(action: string, error: unknown): Promise<void> {
  console.error(`${action} failed:`, error)
  return showNoticeOnce({
    title: t('dialogs.commandFailed.title'),
    message: t('dialogs.commandFailed.message', { what: action, error: errorText(error) }),
    confirmLabel: t('dialogs.close'),
    tone: 'error',
  })
}
