// The figures of a day report page that are worked out, apart from drawing:
// the request timeline's axis and bars, time-block shares and spend texts.
import type { Blocker, ProjectDigest, Report, Turn } from '../../bridge/types';
import { format_clock, format_duration, format_tokens, format_usd, total_tokens } from '../../lib/format';

const MINUTE = 60_000;

export function has_records(r: Report): boolean {
  return r.digest.projects.length > 0;
}

export function project_turns(p: ProjectDigest): Turn[] {
  return p.sessions.flatMap((s) => s.turns ?? []);
}

export function has_turns(r: Report): boolean {
  return r.digest.projects.some((p) => project_turns(p).length > 0);
}

export function turn_map(r: Report): Map<string, Turn> {
  const m = new Map<string, Turn>();
  for (const p of r.digest.projects) for (const t of project_turns(p)) m.set(t.id, t);
  return m;
}

/** Local hour of an instant with minutes as a fraction; seconds ignored. */
export function hour_of(at: number): number {
  const d = new Date(at);
  return d.getHours() + d.getMinutes() / 60;
}

const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** The local wall-clock time of an instant, in ms on the UTC scale. */
function local_ms(at: number): number {
  const d = new Date(at);
  if (d.getFullYear() < 100) return NaN; // Date.UTC would read it as 19xx
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds());
}

/**
 * Local hours and days of instants for one drawing. A day of thousands of
 * requests would ask the time zone rules several times per request; the
 * offset is asked once per UTC hour instead, and an hour in which it
 * changes asks for every instant. Made anew for each drawing, so a time
 * zone changed while the app runs shows on the next one.
 */
export function local_clock() {
  const offsets = new Map<number, number>(); // UTC hour -> offset in ms, NaN when it changes inside the hour
  const offset = (at: number) => {
    const h = Math.floor(at / HOUR);
    let off = offsets.get(h);
    if (off === undefined) {
      const a = local_ms(h * HOUR) - h * HOUR;
      const b = local_ms(h * HOUR + HOUR - 1) - (h * HOUR + HOUR - 1);
      off = a === b ? a : NaN;
      offsets.set(h, off);
    }
    return off;
  };
  return {
    /** As `hour_of`. */
    hour(at: number): number {
      const off = offset(at);
      if (Number.isNaN(off)) return hour_of(at);
      const in_day = (((at + off) % DAY) + DAY) % DAY;
      return Math.floor(in_day / HOUR) + Math.floor((in_day % HOUR) / MINUTE) / 60;
    },
    /** Whether `b` falls on a later local date than `a`. */
    later_day(a: number, b: number): boolean {
      const oa = offset(a);
      const ob = offset(b);
      if (Number.isNaN(oa) || Number.isNaN(ob)) {
        const x = new Date(a);
        const y = new Date(b);
        return y.getFullYear() * 10000 + y.getMonth() * 100 + y.getDate() > x.getFullYear() * 10000 + x.getMonth() * 100 + x.getDate();
      }
      return Math.floor((b + ob) / DAY) > Math.floor((a + oa) / DAY);
    },
  };
}
export type LocalClock = ReturnType<typeof local_clock>;

const turn_end = (t: Turn) => Math.max(t.end, t.start + MINUTE);

/** A turn's bar in local hours; one that runs past midnight ends at 24, not near 0. */
export interface TurnSpan {
  turn: Turn;
  from: number;
  to: number;
}

export function turn_spans(turns: readonly Turn[], clock: LocalClock = local_clock()): TurnSpan[] {
  return turns.map((t) => {
    const end = turn_end(t);
    return { turn: t, from: clock.hour(t.start), to: clock.later_day(t.start, end) ? 24 : clock.hour(end) };
  });
}

export interface Axis {
  from: number;
  to: number;
  span: number;
  ticks: number[];
}

export function spans_axis(spans: readonly TurnSpan[]): Axis {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of spans) {
    lo = Math.min(lo, s.from);
    hi = Math.max(hi, s.to);
  }
  if (!Number.isFinite(lo)) return { from: 0, to: 1, span: 1, ticks: [0, 1] };
  const from = Math.floor(lo);
  const to = Math.min(24, Math.ceil(hi));
  const span = Math.max(1, to - from);
  const ticks: number[] = [];
  for (let h = from; h <= from + span; h++) ticks.push(h);
  return { from, to, span, ticks };
}

/** Left and width of a bar as fractions of the track. */
export function span_box(s: TurnSpan, axis: Axis): { left: number; width: number } {
  const left = (s.from - axis.from) / axis.span;
  const right = Math.min(1, (s.to - axis.from) / axis.span);
  return { left, width: Math.max(0, right - left) };
}

export function turn_tooltip(t: Turn): string {
  let s = `${format_clock(t.start)} · ${format_duration(Math.round(t.active_ms / MINUTE))}`;
  if (t.tool_errors > 0) s += ` · 오류 ${t.tool_errors}`;
  if (t.interrupted) s += ' · 중단';
  return `${s}\n${t.prompt}`;
}

/** The prompt the digest gives work seen before the day's first request of a session. */
export const CONTINUED_PROMPT = '(앞선 대화에 이어서)';

/** Work carried over from an earlier conversation: not a request of the day. */
export const is_continued = (t: Turn): boolean => t.prompt === CONTINUED_PROMPT;

/** "r,g,b" of `ink` laid at `alpha` over `ground`, so overlapping marks never add up. */
export function blend_rgb(ground: readonly number[], ink: readonly number[], alpha: number): string {
  return ground.map((g, i) => Math.round(g + (ink[i] - g) * alpha)).join(',');
}

export function turn_marked(t: Turn): boolean {
  return t.tool_errors > 0 || t.interrupted || t.denials > 0;
}

export function blocker_turns(blockers: readonly Blocker[]): Set<string> {
  return new Set(blockers.flatMap((b) => b.turns));
}

/** " · <cost> · <tokens>" of a block's turns, or "" without recorded tokens. */
export function turn_spend_text(ids: readonly string[], spent: Map<string, Turn> | null, show_cost: boolean): string {
  if (!spent) return '';
  let cost = 0;
  let tokens = 0;
  for (const id of ids) {
    const t = spent.get(id);
    if (!t || !t.tokens) continue;
    cost += t.cost ?? 0;
    tokens += total_tokens(t.tokens);
  }
  if (tokens === 0) return '';
  return `${show_cost && cost > 0 ? ` · ${format_usd(cost)}` : ''} · ${format_tokens(tokens)}`;
}

/** The time blocks' aside: the day against the recent average. */
export function usual_aside(total: number, usual: number | null | undefined): string | null {
  if (!usual) return null;
  let s = `${format_duration(total)} · 최근 평균 ${format_duration(usual)}`;
  if (total > 1.2 * usual) s += ' · 평균보다 김';
  else if (total < 0.8 * usual) s += ' · 평균보다 짧음';
  return s;
}

export function block_share(minutes: number, sum: number): number {
  // Whole percent, halves up, in integers: the rule of the Markdown notes,
  // so a block shows the same share on screen and in an exported file
  // (floating point would take 23 of 40 minutes, 57.5 %, as 57).
  const s = sum === 0 ? 1 : sum;
  return Math.floor((minutes * 200 + s) / (2 * s));
}
