import { errorText } from '../bridge'
import { t } from '../i18n'
import { askConfirm, showNotice } from './messageBox'

// The hand-over to a console program: asked first, its failure told, both in the
// page's own boxes.
export type ConsoleProgram = 'cli' | 'tui'

export function confirmSwitch(program: ConsoleProgram): Promise<boolean> {
  return askConfirm({
    title: t(program === 'cli' ? 'settings.runMode.switchButton' : 'settings.runMode.switchTuiButton'),
    message: t(program === 'cli' ? 'settings.runMode.confirmSwitch' : 'settings.runMode.confirmSwitchTui'),
    confirmLabel: t('dialogs.confirm'),
    cancelLabel: t('dialogs.cancel'),
  })
}

export function tellSwitchFailed(error: unknown): Promise<void> {
  return showNotice({
    title: t('settings.runMode.switchFailed'),
    message: `${t('settings.runMode.switchFailed')}: ${errorText(error)}`,
    confirmLabel: t('dialogs.close'),
    tone: 'error',
  })
}
