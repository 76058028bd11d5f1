import { describe, expect, it } from 'vitest'
import { aboutEndpoints } from '../../../endpoints'
import { formatSponsorDate, mirrorGuideUrl, parseSponsorReply, sortSponsors, updateCode, type Sponsor } from './aboutData'

describe('sponsors', () => {
  it('sorts by first payment, falling back to the creation time when the first payment is 0', () => {
    const early: Sponsor = { user: { name: 'early' }, first_pay_time: 0, create_time: 100 }
    const late: Sponsor = { user: { name: 'late' }, first_pay_time: 200, create_time: 50 }
    expect(sortSponsors([early, late]).map((s) => s.user?.name)).toEqual(['late', 'early'])
    expect(sortSponsors([late, early]).map((s) => s.user?.name)).toEqual(['late', 'early'])
  })

  it.each([
    ['{"ec":400,"em":""}', 'API Error: 400'],
    ['{"ec":500,"em":"sign error"}', 'sign error'],
    ['{"ec":200,"em":"","data":{}}', 'API Error: 200'],
    ['<html>500</html>', /JSON/],
  ])('a reply %s fails with %s', (reply, message) => {
    expect(() => parseSponsorReply(reply)).toThrow(message)
  })

  it('an accepted reply gives the sorted list', () => {
    const reply = JSON.stringify({ ec: 200, em: '', data: { list: [{ create_time: 1 }, { first_pay_time: 9 }] } })
    expect(parseSponsorReply(reply)).toEqual([{ first_pay_time: 9 }, { create_time: 1 }])
  })

  it('dates are local year-month-day with two-digit month and day, nothing for 0 or none', () => {
    const local = new Date(2024, 0, 5, 12, 0, 0).getTime() / 1000
    expect(formatSponsorDate(local)).toBe('2024-01-05')
    expect(formatSponsorDate(0)).toBe('')
    expect(formatSponsorDate(undefined)).toBe('')
  })
})

describe('mirror', () => {
  it.each([
    ['zh', aboutEndpoints.mirrorGuideZh],
    ['zh-hk', aboutEndpoints.mirrorGuideZh],
    ['zh-ss', aboutEndpoints.mirrorGuideZh],
    ['lzh', aboutEndpoints.mirrorGuideZh],
    ['cat', aboutEndpoints.mirrorGuideZh],
    ['en', aboutEndpoints.mirrorGuideEn],
  ])('the getting-started page for %s', (language, page) => {
    expect(mirrorGuideUrl(language)).toBe(page)
  })

  it.each([
    [false, 'CODE', null],
    [true, '   ', null],
    [true, '', null],
    [true, ' a&b# ', 'a&b#'],
  ])('switch %s with code %j sends %j', (on, code, sent) => {
    expect(updateCode(on, code)).toBe(sent)
  })
})
