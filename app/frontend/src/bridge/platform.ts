// Computed once from the navigator. In the real shell only isLinux is true; the
// other branches stay for the views and are reached through a user-agent override.
function detect() {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  const agent = nav?.userAgent ?? ''
  const text = nav?.platform || agent
  const touchPoints = nav?.maxTouchPoints ?? 0
  return {
    isMacOS: text.includes('Mac') && !/iPhone|iPad|iPod/.test(agent) && !(touchPoints > 2),
    isLinux: agent.includes('Linux') && !agent.includes('Android'),
    isWindows: text.includes('Win'),
  }
}

export const platform = detect()
export const { isMacOS, isLinux, isWindows } = platform

export function applyPlatformClasses(root: HTMLElement = document.documentElement): void {
  root.classList.toggle('platform-macos', isMacOS)
  root.classList.toggle('platform-linux', isLinux)
  // The shell made an opaque window: rounded corners and glass would show black or grey.
  root.classList.toggle('no-compositor', typeof window !== 'undefined' && window.__sonvex?.composited === false)
}
