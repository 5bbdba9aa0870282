// Calendar arithmetic of the summary screen on "YYYY-MM-DD" local dates.
// Dates move by whole calendar days, never by 24-hour steps, so a step
// across a daylight-saving change still lands on the next date.
import type { ReportKind } from '../../bridge/types';
import { format_day_label, parse_local_date, to_date_key, WEEKDAYS } from '../../lib/format';

function parts(date: string): [number, number, number] {
  const d = parse_local_date(date);
  if (!d) throw new Error(`not a date: ${date}`);
  return [d.getFullYear(), d.getMonth(), d.getDate()];
}

export function add_days(date: string, n: number): string {
  const [y, m, d] = parts(date);
  // Noon keeps the constructor away from a missing or doubled midnight.
  return to_date_key(new Date(y, m, d + n, 12));
}

/** Sunday is 0. */
export function weekday(date: string): number {
  const [y, m, d] = parts(date);
  return new Date(y, m, d, 12).getDay();
}

export function monday_of(date: string): string {
  return add_days(date, -((weekday(date) + 6) % 7));
}

export function month_first(date: string): string {
  return `${date.slice(0, 7)}-01`;
}

export function add_months(date: string, n: number): string {
  const [y, m] = parts(month_first(date));
  return to_date_key(new Date(y, m + n, 1, 12));
}

export function month_last(date: string): string {
  return add_days(add_months(date, 1), -1);
}

export const WEEKDAY_NAMES = ['월', '화', '수', '목', '금', '토', '일'];

/** "<M>/<D>", numbers without leading zeros. */
export function format_month_day(date: string): string {
  const m = /^\d{4}-(\d{2})-(\d{2})/.exec(date);
  if (!m) return date;
  return `${Number(m[1])}/${Number(m[2])}`;
}

function month_and_day(date: string): [number, number] {
  return [Number(date.slice(5, 7)), Number(date.slice(8, 10))];
}

/** Monday to Sunday: "<M>월 <D>일~<D>일", or with the month again when it changes. */
export function format_week_range(monday: string): string {
  const [m1, d1] = month_and_day(monday);
  const [m2, d2] = month_and_day(add_days(monday, 6));
  return m1 === m2 ? `${m1}월 ${d1}일~${d2}일` : `${m1}월 ${d1}일~${m2}월 ${d2}일`;
}

export function format_month_title(date: string): string {
  return `${date.slice(0, 4)}년 ${Number(date.slice(5, 7))}월`;
}

/**
 * The period bar's title, longest first: the written form, then shorter
 * ones for a narrow bar, down to the period's first day alone, so that the
 * title still says which period it is without an ellipsis ("12/7~13" rather
 * than "12월 7…"); the bar keeps the written form as its tooltip and
 * accessible name.
 */
export function period_title_forms(kind: ReportKind, date: string, today: string): string[] {
  if (kind === 'day') {
    const day = format_month_day(date);
    const short = `${day} (${WEEKDAYS[weekday(date)]})`;
    if (date !== today) return [format_day_label(date), short, day];
    return [`${format_day_label(date)} · 오늘`, `${short} · 오늘`, `${day} 오늘`, day];
  }
  if (kind === 'week') {
    const monday = monday_of(date);
    const sunday = add_days(monday, 6);
    const same_month = monday.slice(5, 7) === sunday.slice(5, 7);
    const end = same_month ? String(Number(sunday.slice(8, 10))) : format_month_day(sunday);
    const start = format_month_day(monday);
    return [format_week_range(monday), `${start}~${end}`, `${start} 주`, `${start}~`];
  }
  const month = Number(date.slice(5, 7));
  return [format_month_title(date), `${date.slice(0, 4)}/${month}`, `${month}월`];
}

/** The Mondays of the rows of a month's week calendar. */
export function week_rows(date: string): string[] {
  const last = month_last(date);
  const rows: string[] = [];
  for (let mon = monday_of(month_first(date)); mon <= last; mon = add_days(mon, 7)) rows.push(mon);
  return rows;
}

/** The days of a month's grid: whole weeks from the Monday on or before the 1st. */
export function month_grid(date: string): string[] {
  const last = month_last(date);
  const out: string[] = [];
  let d = monday_of(month_first(date));
  while (d <= last || out.length % 7 !== 0) {
    out.push(d);
    d = add_days(d, 1);
  }
  return out;
}

/** The date after a step of `dir` (−1 or +1); null when the step is not allowed. */
export function step_date(kind: ReportKind, date: string, dir: -1 | 1, today: string): string | null {
  if (kind === 'day') {
    if (dir > 0 && date >= today) return null;
    return add_days(date, dir);
  }
  if (kind === 'week') return add_days(date, 7 * dir);
  return add_months(date, dir);
}

/** Whether the period of `today` is already shown. */
export function is_current_period(kind: ReportKind, date: string, today: string): boolean {
  if (kind === 'day') return date === today;
  if (kind === 'week') return monday_of(date) === monday_of(today);
  return date.slice(0, 7) === today.slice(0, 7);
}
