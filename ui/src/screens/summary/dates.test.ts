import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  add_days,
  add_months,
  format_month_day,
  format_week_range,
  is_current_period,
  month_grid,
  monday_of,
  period_title_forms,
  step_date,
  week_rows,
} from './dates';

// Berlin changes its clocks on the last Sundays of March and October: a day
// there is 23 or 25 hours long, so 24-hour steps would skip or repeat dates.
const saved_tz = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'Europe/Berlin';
});
afterAll(() => {
  process.env.TZ = saved_tz;
});

describe('calendar dates across a daylight-saving change', () => {
  it('steps whole days and weeks over the March and October changes', () => {
    expect(new Date(2025, 2, 30, 12).getTimezoneOffset()).toBe(-120); // the zone is in effect
    expect(add_days('2025-03-29', 1)).toBe('2025-03-30');
    expect(add_days('2025-03-30', 1)).toBe('2025-03-31');
    expect(add_days('2025-10-26', -1)).toBe('2025-10-25');
    expect(add_days('2025-03-24', 7)).toBe('2025-03-31');
    expect(add_days('2025-10-27', -7)).toBe('2025-10-20');
  });

  it('finds the Monday of each day of a week that holds a change', () => {
    for (const d of ['2025-03-24', '2025-03-27', '2025-03-30']) expect(monday_of(d)).toBe('2025-03-24');
    expect(monday_of('2025-03-31')).toBe('2025-03-31');
    expect(monday_of('2025-10-26')).toBe('2025-10-20');
  });

  it('lists the week rows of March 2025 as Mondays 7 days apart', () => {
    expect(week_rows('2025-03-15')).toEqual(['2025-02-24', '2025-03-03', '2025-03-10', '2025-03-17', '2025-03-24', '2025-03-31']);
  });
});

describe('month grid', () => {
  it('starts on day 1 when the month starts on a Monday and ends on a Sunday last day', () => {
    // September 2025 starts on a Monday; August 2025 ends on a Sunday.
    const sep = month_grid('2025-09-10');
    expect(sep[0]).toBe('2025-09-01');
    expect(sep.length % 7).toBe(0);
    expect(sep[sep.length - 1]).toBe('2025-10-05');
    const aug = month_grid('2025-08-01');
    expect(aug[0]).toBe('2025-07-28');
    expect(aug[aug.length - 1]).toBe('2025-08-31');
    const feb = month_grid('2021-02-01'); // 28 days starting on a Monday: exactly four weeks
    expect(feb).toHaveLength(28);
  });
});

describe('stepping and the current period', () => {
  const today = '2025-03-12'; // a Wednesday
  it.each([
    ['day', '2025-03-12', 1, null],
    ['day', '2025-03-12', -1, '2025-03-11'],
    ['day', '2025-03-11', 1, '2025-03-12'],
    ['week', '2025-03-10', 1, '2025-03-17'],
    ['month', '2025-03-01', 1, '2025-04-01'],
    ['month', '2025-01-01', -1, '2024-12-01'],
  ] as const)('%s at %s by %i gives %s', (kind, date, dir, want) => {
    expect(step_date(kind, date, dir, today)).toBe(want);
  });

  it('knows when today is already in view', () => {
    expect(is_current_period('day', '2025-03-12', today)).toBe(true);
    expect(is_current_period('day', '2025-03-11', today)).toBe(false);
    expect(is_current_period('week', '2025-03-10', today)).toBe(true);
    expect(is_current_period('week', '2025-03-09', today)).toBe(false);
    expect(is_current_period('month', '2025-03-01', today)).toBe(true);
    expect(is_current_period('month', '2024-03-01', today)).toBe(false);
  });

  it('moves months from the first day, also from a 31st', () => {
    expect(add_months('2025-01-31', 1)).toBe('2025-02-01');
  });
});

describe('texts', () => {
  it('writes week ranges and month days', () => {
    expect(format_week_range('2025-03-10')).toBe('3월 10일~16일');
    expect(format_week_range('2025-03-31')).toBe('3월 31일~4월 6일');
    expect(format_month_day('2025-03-09')).toBe('3/9');
    expect(format_month_day('2025-12-25')).toBe('12/25');
  });

  // The period bar's title, longest first; each shorter form still names the period.
  it.each([
    ['a past day', 'day', '2026-12-07', ['12월 7일 (월)', '12/7 (월)', '12/7']],
    ['today', 'day', '2026-12-14', ['12월 14일 (월) · 오늘', '12/14 (월) · 오늘', '12/14 오늘', '12/14']],
    ['a week inside one month, from its Wednesday', 'week', '2026-12-09', ['12월 7일~13일', '12/7~13', '12/7 주', '12/7~']],
    ['a week over two months and years', 'week', '2026-12-31', ['12월 28일~1월 3일', '12/28~1/3', '12/28 주', '12/28~']],
    ['a month', 'month', '2026-12-01', ['2026년 12월', '2026/12', '12월']],
  ] as const)('period title forms of %s', (_, kind, date, want) => {
    expect(period_title_forms(kind, date, '2026-12-14')).toEqual(want);
  });
});
