// What the usage screen computes from a report: bars, scale, tooltip place,
// breakdown rows and shares, the texts of the limits and the closing note.
import { error_text } from '../../bridge/transport';
import type { AccountLimits, Usage, UsageGroup, UsageReport, Window } from '../../bridge/types';
import {
  format_duration,
  format_reset_time,
  format_tokens,
  format_usd,
  parse_local_date,
  to_date_key,
  total_tokens,
} from '../../lib/format';

export const SPANS = [
  { days: 1, label: '하루' },
  { days: 7, label: '7일' },
  { days: 30, label: '30일' },
] as const;

export const LIMITS_POLL_MS = 60_000;
export const TOOLTIP_WIDTH = 208;
export const PLOT_HEIGHT = 180;
export const BREAKDOWN_MAX_ROWS = 7;

/** A cost that arrived as null (not finite) counts as nothing. */
export const cost_of = (u: Pick<Usage, 'cost'>): number => (typeof u.cost === 'number' && Number.isFinite(u.cost) ? u.cost : 0);

export function add_days(date: string, n: number): string {
  const d = parse_local_date(date);
  if (!d) return date;
  d.setDate(d.getDate() + n);
  return to_date_key(d);
}

const month_day = (date: string): { m: number; d: number } | null => {
  const p = parse_local_date(date);
  return p ? { m: p.getMonth() + 1, d: p.getDate() } : null;
};

export function format_date_range(start: string, end: string): string {
  const a = month_day(start);
  const b = month_day(end);
  if (!a || !b) return `${start}~${end}`;
  if (a.m === b.m) return `${a.m}월 ${a.d}일~${b.d}일`;
  return `${a.m}월 ${a.d}일~${b.m}월 ${b.d}일`;
}

/** The end date after one step back (-1) or forward (+1); forward never passes today. */
export function step_end(end: string, span: number, dir: -1 | 1, today: string): string {
  const next = add_days(end, dir * span);
  return dir > 0 && next > today ? today : next;
}

export function format_cost_cell(cost: number, unpriced: number, tokens: number): string {
  if (unpriced > 0 && unpriced >= tokens) return '단가 미등록';
  return format_usd(cost) + (unpriced > 0 ? ' · 일부' : '');
}

// ---------------------------------------------------------------------------
// The chart.

/**
 * A one-day report with a cost but no hours: the day was priced again when
 * its hours could not be rebuilt (or by a version that dropped them). Its
 * hours are unknown, which 24 zero bars would misstate as nothing spent.
 */
export const hours_unknown = (r: UsageReport): boolean => r.total.by_hour.length !== 24 && cost_of(r.total) > 0;

export interface Bar {
  label: string;
  tick: string;
  cost: number;
  tokens: number | null;
  minutes: number | null;
  unknown: boolean;
  date: string | null;
}

export function chart_bars(r: UsageReport, span: number): Bar[] {
  if (span === 1) {
    const unknown = r.unknown_days.length > 0;
    return Array.from({ length: 24 }, (_, h) => {
      const c = r.total.by_hour[h];
      return {
        label: `${r.end} · ${h}시–${h + 1}시`,
        tick: String(h),
        cost: typeof c === 'number' && Number.isFinite(c) ? c : 0,
        tokens: null,
        minutes: null,
        unknown,
        date: null,
      };
    });
  }
  const by_date = new Map(r.days.map((d) => [d.date, d]));
  const unknown = new Set(r.unknown_days);
  const dates = [...new Set([...r.days.map((d) => d.date), ...r.unknown_days])].sort();
  return dates.map((date) => {
    const day = by_date.get(date);
    return {
      label: date,
      tick: date.slice(5),
      cost: day ? cost_of(day.usage) : 0,
      tokens: day ? total_tokens(day.usage.tokens) : null,
      minutes: day ? day.minutes : null,
      unknown: unknown.has(date) || !day,
      date,
    };
  });
}

export const bar_value = (b: Bar, cost_mode: boolean): number => (cost_mode ? b.cost : (b.tokens ?? 0));

export function scale_top(bars: readonly Bar[], cost_mode: boolean): number {
  let top = cost_mode ? 0.01 : 1;
  for (const b of bars) if (!b.unknown) top = Math.max(top, bar_value(b, cost_mode));
  return top;
}

export type BarShape = { kind: 'unknown' } | { kind: 'zero' } | { kind: 'value'; percent: number };

export function bar_shape(b: Bar, cost_mode: boolean, top: number): BarShape {
  if (b.unknown) return { kind: 'unknown' };
  const v = bar_value(b, cost_mode);
  if (v <= 0) return { kind: 'zero' };
  return { kind: 'value', percent: Math.max(1, (v / top) * 100) };
}

const grouped = new Intl.NumberFormat('ko-KR');
export const format_count = (n: number): string => grouped.format(n);

export function bar_description(b: Bar, show_cost: boolean): string {
  if (b.unknown) return `${b.label} · 기록 없음`;
  let text = b.label;
  if (show_cost) text += ` · 환산 ${format_usd(b.cost)}`;
  if (b.tokens !== null) text += ` · ${format_count(b.tokens)} 토큰`;
  if (b.minutes !== null) text += ` · 작업 ${format_duration(b.minutes)}`;
  return text;
}

export const bar_opens_day = (b: Bar): boolean => !b.unknown && b.date !== null;

const clamp_left = (x: number, plot_width: number) => Math.max(0, Math.min(x, plot_width - TOOLTIP_WIDTH));

/** The tooltip under the pointer, or over a focused bar's column. */
export function tooltip_place(
  plot_width: number,
  at: { pointer: { x: number; y: number } } | { column_center: number },
): { left: number; top: number } {
  if ('pointer' in at) {
    return { left: clamp_left(at.pointer.x + 14, plot_width), top: Math.max(0, at.pointer.y - 16) };
  }
  return { left: clamp_left(at.column_center - TOOLTIP_WIDTH / 2, plot_width), top: 8 };
}

// A date tick ("12-14") in 10 px monospace, and the least room between two.
const TICK_LABEL_PX = 5 * 6.5;
const TICK_GAP_PX = 8;

/**
 * Whether the tick under bar `index` of `count` is labelled, with `pitch_px`
 * from one bar's centre to the next. Date labels are counted back from the
 * last day, every so many bars that no two can touch at this width, whatever
 * the window size or zoom; without a measured pitch yet, a week apart.
 */
export function tick_shown(span: number, index: number, count: number, pitch_px: number | null = null): boolean {
  if (span === 1) return [0, 6, 12, 18, 23].includes(index);
  const step =
    pitch_px === null || pitch_px <= 0 ? (count <= 7 ? 1 : 7) : Math.max(1, Math.ceil((TICK_LABEL_PX + TICK_GAP_PX) / pitch_px));
  return (count - 1 - index) % step === 0;
}

/** The value axis' labels, top to base; an axis with nothing on it reads only 0. */
export function axis_labels(bars: readonly Bar[], cost_mode: boolean): [string, string, string] {
  const base = cost_mode ? '$0' : '0';
  if (!bars.some((b) => !b.unknown && bar_value(b, cost_mode) > 0)) return ['', '', base];
  const top = scale_top(bars, cost_mode);
  const label = (v: number) => (cost_mode ? format_usd(v) : format_tokens(Math.round(v)));
  return [label(top), label(top / 2), base];
}

// ---------------------------------------------------------------------------
// The breakdown.

export function share_text(measure: number, sum: number): string {
  const s = sum === 0 ? 0 : (measure / sum) * 100;
  if (s > 0 && s < 1) return '<1%';
  return `${Math.round(s)}%`;
}

export interface BreakdownRow {
  group: UsageGroup;
  rank: number;
  cost: number;
  tokens: number;
  measure: number;
  share: number;
  /** Under cost ranking: every token of the row lacks a price. */
  all_unpriced: boolean;
  series: number[];
}

export interface BreakdownRest {
  count: number;
  names: string;
  cost: number;
  unpriced: number;
  tokens: number;
  measure: number;
}

export interface Breakdown {
  cost_rank: boolean;
  sum: number;
  rows: BreakdownRow[];
  rest: BreakdownRest | null;
  any_unpriced: boolean;
}

export function breakdown(groups: readonly UsageGroup[], show_cost: boolean): Breakdown {
  const cost_rank = show_cost && groups.some((g) => cost_of(g.usage) > 0);
  const measure = (g: UsageGroup) => (cost_rank ? cost_of(g.usage) : total_tokens(g.usage.tokens));
  // The report comes in cost order; ranked by tokens, the rows follow the
  // tokens they show (a stable sort keeps the report's order among equals).
  if (!cost_rank) groups = [...groups].sort((a, b) => measure(b) - measure(a));
  const sum = groups.reduce((s, g) => s + measure(g), 0);
  const folded = groups.length > BREAKDOWN_MAX_ROWS;
  const shown = folded ? groups.slice(0, BREAKDOWN_MAX_ROWS - 1) : groups;
  const rows = shown.map((g, i) => {
    const tokens = total_tokens(g.usage.tokens);
    const m = measure(g);
    return {
      group: g,
      rank: i + 1,
      cost: cost_of(g.usage),
      tokens,
      measure: m,
      share: sum === 0 ? 0 : m / sum,
      all_unpriced: cost_rank && g.usage.unpriced > 0 && g.usage.unpriced >= tokens,
      series: cost_rank ? g.series_cost.map((v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)) : g.series_tokens,
    };
  });
  let rest: BreakdownRest | null = null;
  if (folded) {
    const others = groups.slice(BREAKDOWN_MAX_ROWS - 1);
    rest = {
      count: others.length,
      names: others.map((g) => g.name).join(', '),
      cost: others.reduce((s, g) => s + cost_of(g.usage), 0),
      unpriced: others.reduce((s, g) => s + g.usage.unpriced, 0),
      tokens: others.reduce((s, g) => s + total_tokens(g.usage.tokens), 0),
      measure: others.reduce((s, g) => s + measure(g), 0),
    };
  }
  return { cost_rank, sum, rows, rest, any_unpriced: groups.some((g) => g.usage.unpriced > 0) };
}

/** The polyline of a sparkline in its 96 × 20 box, or null for fewer than two values. */
export function sparkline_points(values: readonly number[]): { points: string; flat: boolean } | null {
  if (values.length < 2) return null;
  const max = Math.max(...values);
  const n = values.length;
  const points = values
    .map((v, i) => {
      const x = (i / (n - 1)) * 96;
      const y = max > 0 ? 18 - (v / max) * 16 : 18;
      return `${+x.toFixed(2)},${+y.toFixed(2)}`;
    })
    .join(' ');
  return { points, flat: !(max > 0) };
}

// ---------------------------------------------------------------------------
// Limits and the status line.

export const window_strong = (used_percent: number): boolean => used_percent >= 80;

/**
 * A window as it stands at `now`: a reset time that has come means it is
 * empty again (the answer may be older than the reset); no reset time is
 * only that the agent did not say when, never that it has refilled.
 */
export function window_state(w: Window, now: number): { used: number; reset: string } {
  const used = typeof w.used_percent === 'number' && Number.isFinite(w.used_percent) ? w.used_percent : 0;
  if (w.resets_at === null) return { used, reset: '초기화 시각 모름' };
  if (w.resets_at <= now) return { used: 0, reset: '다시 찼음' };
  return { used, reset: `${format_reset_time(w.resets_at, now)}에 다시 참` };
}

/** Names of the projects whose own status line keeps the limits from coming in. */
export function unwrapped_names(projects: ReadonlyArray<{ root?: unknown; wrapped?: unknown }>): string[] {
  return projects
    .filter((p) => p.wrapped !== true)
    .map((p) => {
      const root = typeof p.root === 'string' ? p.root : '';
      const parts = root.split('/').filter((s) => s !== '');
      return parts.length ? parts[parts.length - 1] : root;
    });
}

export function limits_hint(list: readonly AccountLimits[], statusline: string | null, unwrapped: readonly string[]): string | null {
  if (list.some((l) => l.agent === 'claude')) return null;
  if (statusline === 'disconnected') {
    return 'Claude Code 한도 연결이 끊겼습니다. 다른 도구가 상태 표시줄 설정을 바꾼 것 같습니다. 설정에서 다시 연결할 수 있습니다.';
  }
  if (statusline === 'on' && unwrapped.length > 0) {
    const more = unwrapped.length > 1 ? ` 등 ${unwrapped.length}개 프로젝트` : '';
    return `${unwrapped[0]}${more}는 자기 상태 표시줄을 써서 한도가 들어오지 않습니다. 설정의 ‘프로젝트 상태 표시줄’에서 연결하세요.`;
  }
  if (statusline === 'on') return 'Claude Code 한도는 Claude Code에서 다음 답이 오면 나타납니다. Pro, Max 구독에서만 알려 줍니다.';
  return 'Claude Code 한도를 보려면 설정에서 ‘Claude Code 사용 한도 가져오기’를 켜세요.';
}

// ---------------------------------------------------------------------------
// Texts of the page.

export function closing_note(r: UsageReport): string {
  let text = `환산 비용은 토큰에 공개 API 가격(${r.prices_as_of} 기준)을 곱한 값입니다. 구독으로 쓰면 실제로 내는 돈과 다릅니다.`;
  if (r.by_model.some((g) => g.name.includes('/') && cost_of(g.usage) > 0)) {
    text +=
      ' 이름에 경로가 붙은 모델(예: z-ai/glm-5.3)은 OpenRouter에서 가장 싼 공급자의 단가로 환산한 최소 금액입니다. OpenRouter가 더 비싼 공급자로 보내면 실제 청구액은 이보다 큽니다.';
  }
  if (r.unknown_days.length > 0) text += ` 대화 기록이 지워진 ${r.unknown_days.length}일은 빠져 있습니다.`;
  return text;
}

/** The budget line, or null when no budget is set. */
export function budget_view(r: UsageReport): { share: number; strong: boolean } | null {
  const budget = r.monthly_budget;
  if (budget === null || !Number.isFinite(budget) || budget === 0) return null;
  const month = r.month_cost ?? 0;
  return { share: month / budget, strong: month >= 0.8 * budget };
}

// ---------------------------------------------------------------------------
// Reading: one report per span and end date; an answer for a span or a day
// that is no longer asked for is dropped.

export interface ReportState {
  report: UsageReport | null;
  error: string | null;
  /** The span and end date the report or error answers, as "days:end". */
  asked: string;
}

export function create_report_reader(
  read: (days: number, end: string) => Promise<UsageReport>,
  apply: (state: ReportState) => void,
) {
  let asked = 0;
  return {
    read(days: number, end: string) {
      const mine = ++asked;
      const key = `${days}:${end}`;
      apply({ report: null, error: null, asked: key });
      read(days, end).then(
        (report) => {
          if (mine === asked) apply({ report, error: null, asked: key });
        },
        (e: unknown) => {
          if (mine === asked) apply({ report: null, error: error_text(e), asked: key });
        },
      );
    },
    /** Nothing that is still on its way is applied any more. */
    stop() {
      asked++;
    },
  };
}
