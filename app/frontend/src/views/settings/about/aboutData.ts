// The About section's data rules, apart from its views so they can be tested alone.
import { invoke } from '../../../bridge'
import { aboutEndpoints } from '../../../endpoints'

export interface UpdateInfo {
  hasUpdate: boolean
  currentVersion: string
  latestVersion: string
  releaseUrl: string
  releaseNotes: string | null
  isMirror: boolean
  cdkExpiredTime: number | null
}

export interface Contributor {
  login: string
  avatar_url?: string
  html_url?: string
}

export interface Sponsor {
  user?: { name?: string; avatar?: string }
  first_pay_time?: number
  create_time?: number
  all_sum_amount?: string | number
}

// The credential-store key of the mirror access code.
export const mirrorCodeKey = 'mirror-cdk'

// The code sent with an update check: only with the mirror on, and blanks count as none.
export function updateCode(mirrorOn: boolean, code: string): string | null {
  const trimmed = code.trim()
  return mirrorOn && trimmed !== '' ? trimmed : null
}

// The mirror service's getting-started page in the interface's language.
export function mirrorGuideUrl(language: string): string {
  const chinese = language.startsWith('zh') || language === 'lzh' || language === 'cat'
  return chinese ? aboutEndpoints.mirrorGuideZh : aboutEndpoints.mirrorGuideEn
}

// Only addresses a browser or mail program handles leave the page.
export function isOutsideAddress(url: string): boolean {
  try {
    return ['http:', 'https:', 'mailto:', 'tel:'].includes(new URL(url).protocol)
  } catch {
    return false
  }
}

export function sponsorTime(sponsor: Sponsor): number {
  const first = Number(sponsor.first_pay_time ?? 0)
  return first > 0 ? first : Number(sponsor.create_time ?? 0)
}

// Newest first.
export function sortSponsors(list: Sponsor[]): Sponsor[] {
  return [...list].sort((a, b) => sponsorTime(b) - sponsorTime(a))
}

// Local year-month-day of Unix seconds; nothing for 0 or no time.
export function formatSponsorDate(seconds: number | undefined): string {
  if (!seconds || !Number.isFinite(seconds)) return ''
  const date = new Date(seconds * 1000)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`
}

// The sorted list from the platform's reply text; throws with the platform's message.
export function parseSponsorReply(text: string): Sponsor[] {
  const reply = JSON.parse(text) as { ec?: unknown; em?: unknown; data?: { list?: unknown } } | null
  const list = reply?.data?.list
  if (reply?.ec === 200 && Array.isArray(list)) return sortSponsors(list as Sponsor[])
  const message = typeof reply?.em === 'string' ? reply.em : ''
  throw new Error(message !== '' ? message : `API Error: ${String(reply?.ec)}`)
}

export async function fetchContributors(url = aboutEndpoints.contributors): Promise<Contributor[]> {
  const response = await fetch(url, { headers: { Accept: 'application/vnd.github.v3+json' } })
  if (!response.ok) throw new Error(`HTTP ${response.status}`)
  const body: unknown = await response.json()
  if (!Array.isArray(body)) throw new Error('Failed to load contributors')
  return body.filter((entry): entry is Contributor => typeof entry?.login === 'string')
}

// The first letter of a name in upper case, for a missing picture.
export function initial(name: string | undefined, fallback = ''): string {
  const first = [...(name ?? '')][0]
  return first ? first.toUpperCase() : fallback
}

// The sponsor list through the back end, which hands the platform's reply on as text.
export async function invokeSponsors(): Promise<Sponsor[]> {
  return parseSponsorReply(await invoke<string>('get_sponsors'))
}

// The update check's back end answers its two own failures in fixed Chinese texts
// (the console programs show them as they are); the page names them by their shape
// and tells them in the interface language.
const networkFailure = '网络请求失败: '
const noVersion = '无法获取最新版本信息'

export function updateFailureText(error: string, t: (key: string, params?: Record<string, string>) => string): string {
  const text = error.trim()
  if (text.startsWith(networkFailure)) return t('dialogs.update.networkFailed', { error: text.slice(networkFailure.length) })
  if (text === noVersion) return t('dialogs.update.noVersion')
  return t('dialogs.update.failed', { error: text !== '' ? text : t('dialogs.update.unknownError') })
}
