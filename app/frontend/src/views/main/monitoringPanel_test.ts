import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import { readAudioMetrics, type AudioMetrics } from '../../state/main/records'
import MonitoringPanel from './MonitoringPanel.vue'

describe('monitoring panel', () => {
  let app: App | null = null
  let host: HTMLElement
  afterEach(() => {
    app?.unmount()
    host.remove()
  })
  const mount = async (metrics: AudioMetrics | null) => {
    host = document.createElement('div')
    document.body.append(host)
    app = createApp({
      render: () => h(MonitoringPanel, { serverState: 'idle', audioLevel: ref(0), metrics, windowHidden: true }),
    })
    app.mount(host)
    await nextTick()
    return (row: string) => host.querySelector(`[data-row="${row}"] dd`)?.textContent
  }

  // The figures as the server sends them, drops by reason with their total.
  it('shows the packets the voice lost beside the loss rate', async () => {
    const metrics = readAudioMetrics({
      bitrate: 64000,
      packetLossRate: 1.5,
      dropped: { total: 7, channel_full: 2, late: 5, undecodable: 0 },
    })
    const row = await mount(metrics)
    expect(row('dropped')).toBe('7')
    expect(row('loss')).toBe('1.50 %')
  })

  it.each([
    ['no figures', null],
    ['no drop counts', readAudioMetrics({ bitrate: 64000 })],
    ['a total that is no number', readAudioMetrics({ dropped: { total: 'many' } })],
  ])('shows no count with %s', async (_, metrics) => {
    const row = await mount(metrics)
    expect(row('dropped')).toBe('--')
  })
})
