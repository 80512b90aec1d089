import { afterAll, describe, expect, it, vi } from 'vitest';
import { initTexts } from './texts';
import { dayBucket, formatByteSize, formatDuration, formatEuro, formatWhen } from './format';

// Before the tables below are built: their times are Berlin wall-clock times.
vi.stubEnv('TZ', 'Europe/Berlin');
afterAll(() => {
  vi.unstubAllEnvs();
  initTexts('en');
});

// Local wall-clock time in Berlin.
const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

describe('formatWhen', () => {
  const now = at(2026, 12, 16, 10, 0); // a Wednesday
  it.each([
    ['today just after midnight', at(2026, 12, 16, 0, 1), 'Heute, 00:01', 'Today, 12:01 AM'],
    ['yesterday 23:59', at(2026, 12, 15, 23, 59), 'Gestern, 23:59', 'Yesterday, 11:59 PM'],
    ['two days back', at(2026, 12, 14, 9, 5), 'Vorgestern, 09:05', 'Monday, 09:05 AM'],
    ['six days back', at(2026, 12, 10, 18, 30), 'Donnerstag, 18:30', 'Thursday, 06:30 PM'],
    ['seven days back', at(2026, 12, 9, 18, 30), '09.12.2026', '12/09/2026'],
    ['a later time today', at(2026, 12, 16, 22, 0), 'Heute, 22:00', 'Today, 10:00 PM'],
  ])('%s', (_, time, de, en) => {
    initTexts('de');
    expect(formatWhen(time, { now })).toBe(de);
    initTexts('en');
    expect(formatWhen(time, { now })).toBe(en);
  });

  it.each([
    // Spring forward on 29 March: that day has 23 hours.
    ['the day before the spring change', at(2026, 3, 28, 23, 59), at(2026, 3, 30, 0, 30), 'Vorgestern, 23:59'],
    ['just after the spring change', at(2026, 3, 29, 0, 1), at(2026, 3, 30, 0, 30), 'Gestern, 00:01'],
    // Fall back on 25 October: that day has 25 hours.
    ['late on the autumn change', at(2026, 10, 25, 23, 59), at(2026, 10, 26, 0, 10), 'Gestern, 23:59'],
    ['seven days across the autumn change', at(2026, 10, 20, 0, 5), at(2026, 10, 27, 0, 1), '20.10.2026'],
    ['six days across the autumn change', at(2026, 10, 21, 23, 59), at(2026, 10, 27, 0, 1), 'Mittwoch, 23:59'],
  ])('%s', (_, time, now, text) => {
    initTexts('de');
    expect(formatWhen(time, { now })).toBe(text);
  });

  it('leaves out the time or adds seconds when asked, but never puts a time on a date', () => {
    initTexts('en');
    const now = at(2026, 12, 16, 10, 0);
    expect(formatWhen(at(2026, 12, 15, 8, 0), { now, time: false })).toBe('Yesterday');
    expect(formatWhen(at(2026, 12, 16, 8, 0) + 7_000, { now, seconds: true })).toBe('Today, 08:00:07 AM');
    expect(formatWhen(at(2026, 1, 2, 8, 0), { now, seconds: true })).toBe('01/02/2026');
  });

  it('groups by the same calendar days', () => {
    const now = at(2026, 3, 30, 0, 30);
    expect([at(2026, 3, 30, 0, 0), at(2026, 3, 29, 0, 1), at(2026, 3, 28, 23, 59), at(2026, 3, 24, 0, 0), at(2026, 3, 23, 23, 0)]
      .map((time) => dayBucket(time, now))).toEqual(['today', 'yesterday', 'week', 'week', 'older']);
  });
});

describe('formatDuration', () => {
  it.each([
    [59.6, '1:00'],
    [-3, '0:00'],
    [0.4, '0:00'],
    [75, '1:15'],
    [599.5, '10:00'],
    [3599.4, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36_000, '10:00:00'],
    [Number.NaN, '0:00'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('numbers and sizes', () => {
  it.each([
    ['en', 0, '1 KB'],
    ['en', 999_999, '1,000 KB'],
    ['en', 1_000_000, '1.0 MB'],
    ['en', 5_432_100, '5.4 MB'],
    ['en', 12_345_678, '12 MB'],
    ['en', 1_250_000_000, '1.3 GB'],
    ['en', 2_000_000_000, '2 GB'],
    ['de', 5_432_100, '5,4 MB'],
    ['de', 1_250_000_000, '1,3 GB'],
  ] as const)('formatByteSize in %s of %d', (lang, bytes, text) => {
    initTexts(lang);
    expect(formatByteSize(bytes)).toBe(text);
  });

  it('formats euros without cents in the language', () => {
    initTexts('de');
    expect(formatEuro(1234.56).replace(/\s/g, ' ')).toBe('1.235 €');
    initTexts('en');
    expect(formatEuro(1234.56)).toBe('€1,235');
  });
});
