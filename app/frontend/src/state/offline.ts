// Whether a failure means the internet could not be reached, whichever layer said
// so: the web view's own fetch texts (WebKit, Chromium, Gecko) or the back end's
// HTTP client. Such failures are all shown as one offline state.
const offlinePatterns = [
  /^load failed$/i,
  /failed to fetch/i,
  /networkerror/i,
  /network request failed/i,
  /could(?:n't| not) (?:resolve|connect)/i,
  /timeout was reached|timed out/i,
  /网络请求失败/,
]

export function isOfflineError(text: string | null | undefined): boolean {
  const trimmed = (text ?? '').trim()
  return trimmed !== '' && offlinePatterns.some((pattern) => pattern.test(trimmed))
}
