import { describe, expect, it } from 'vitest';
import type { Turn } from '../../bridge/types';
import {
  block_share,
  hour_of,
  local_clock,
  span_box,
  spans_axis,
  turn_marked,
  turn_spans,
  turn_spend_text,
  turn_tooltip,
  usual_aside,
} from './dayModel';
import type { Axis } from './dayModel';

// The axis and a bar as the day page draws them: through the turns' spans.
const timeline_axis = (turns: readonly Turn[]) => spans_axis(turn_spans(turns));
const bar_box = (t: Turn, axis: Axis) => span_box(turn_spans([t])[0], axis);

// Local instants (the tests run in New York time).
const at = (h: number, m: number) => new Date(2025, 2, 10, h, m).getTime();

function turn(id: string, start: number, end: number, extra: Partial<Turn> = {}): Turn {
  return {
    id,
    start,
    end,
    active_ms: end - start,
    prompt: '테스트 고쳐 줘',
    tool_errors: 0,
    interrupted: false,
    denials: 0,
    ...extra,
  };
}

const tokens = (n: number) => ({ input: n, output: 0, cache_read: 0, cache_write_5m: 0, cache_write_1h: 0 });

describe('request timeline', () => {
  it('spans whole hours around the turns, with a tick per hour', () => {
    const axis = timeline_axis([turn('t1', at(9, 10), at(10, 0)), turn('t2', at(11, 0), at(11, 50))]);
    expect(axis).toEqual({ from: 9, to: 12, span: 3, ticks: [9, 10, 11, 12] });
  });

  it('draws an instant turn a minute wide on a one-hour axis', () => {
    const t = turn('t1', at(13, 0), at(13, 0));
    const axis = timeline_axis([t]);
    expect(axis).toMatchObject({ from: 13, to: 14, span: 1 });
    const box = bar_box(t, axis);
    expect(box.left).toBe(0);
    expect(box.width).toBeCloseTo(1 / 60);
  });

  it('places bars by start and end on the track', () => {
    const a = turn('t1', at(9, 0), at(9, 30));
    const b = turn('t2', at(10, 30), at(11, 0));
    const axis = timeline_axis([a, b]);
    expect(bar_box(a, axis)).toEqual({ left: 0, width: 0.25 });
    expect(bar_box(b, axis)).toEqual({ left: 0.75, width: 0.25 });
  });

  it('ends the axis at 24 for work that runs past midnight', () => {
    const axis = timeline_axis([turn('t1', at(23, 30), at(23, 59) + 5 * 60_000)]);
    expect(axis.to).toBe(24);
  });

  it('reads local hours and dates as Date does, around the clock changes of the year', () => {
    // New York: 2025-03-09 02:00 jumps to 03:00, 2025-11-02 02:00 falls back to 01:00.
    const clock = local_clock();
    const date_of = (x: number) => {
      const d = new Date(x);
      return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
    };
    for (const day of [Date.UTC(2025, 2, 9), Date.UTC(2025, 10, 2), Date.UTC(2025, 5, 1), Date.UTC(2024, 11, 31)]) {
      for (let x = day - 6 * 3_600_000; x < day + 30 * 3_600_000; x += 7 * 60_000 + 13_001) {
        expect(clock.hour(x)).toBe(hour_of(x));
        for (const later of [x + 60_000, x + 50 * 60_000, x + 5 * 3_600_000]) {
          expect(clock.later_day(x, later)).toBe(date_of(later) > date_of(x));
        }
      }
    }
  });

  it('gives every turn its start and end hour, work past midnight ending at 24', () => {
    const turns = [
      turn('t1', at(9, 5), at(9, 40)),
      turn('t2', at(23, 50), at(23, 50) + 30 * 60_000),
      // Across the spring-forward hour: 01:30 to 03:30 local.
      turn('t3', new Date(2025, 2, 9, 1, 30).getTime(), new Date(2025, 2, 9, 3, 30).getTime()),
      turn('t4', at(13, 0), at(13, 0)),
    ];
    expect(turn_spans(turns).map((s) => [s.turn.id, s.from, s.to])).toEqual([
      ['t1', 9 + 5 / 60, 9 + 40 / 60],
      ['t2', 23 + 50 / 60, 24],
      ['t3', 1.5, 3.5],
      ['t4', 13, 13 + 1 / 60],
    ]);
  });

  it('names errors and interruptions in the tooltip; denials only mark the bar', () => {
    const base = turn('t1', at(9, 5), at(9, 40), { active_ms: 20 * 60_000 + 29_000 });
    expect(turn_tooltip(base)).toBe('09:05 · 20분\n테스트 고쳐 줘');
    expect(turn_tooltip({ ...base, tool_errors: 2, interrupted: true })).toBe('09:05 · 20분 · 오류 2 · 중단\n테스트 고쳐 줘');
    const denied = { ...base, denials: 1 };
    expect(turn_tooltip(denied)).toBe('09:05 · 20분\n테스트 고쳐 줘');
    expect(turn_marked(denied)).toBe(true);
    expect(turn_marked(base)).toBe(false);
  });
});

describe('time blocks', () => {
  const spent = new Map<string, Turn>([
    ['t1', turn('t1', 0, 1, { tokens: tokens(1500), cost: 0.5 })],
    ['t2', turn('t2', 0, 1, { tokens: tokens(500) })],
    ['t3', turn('t3', 0, 1)],
  ]);

  it.each([
    [['t1', 't2'], true, ' · $0.50 · 2K'],
    [['t1', 't2'], false, ' · 2K'],
    [['t2'], true, ' · 500'],
    [['t3', 'missing'], true, ''],
  ] as const)('spend of %j with cost %s reads "%s"', (ids, show, want) => {
    expect(turn_spend_text(ids, spent, show)).toBe(want);
  });

  it('shows no spend without a turn map', () => {
    expect(turn_spend_text(['t1'], null, true)).toBe('');
  });

  it.each([
    [121, '2시간 1분 · 최근 평균 1시간 40분 · 평균보다 김'],
    [120, '2시간 · 최근 평균 1시간 40분'],
    [80, '1시간 20분 · 최근 평균 1시간 40분'],
    [79, '1시간 19분 · 최근 평균 1시간 40분 · 평균보다 짧음'],
  ])('a day of %i minutes against 100 reads "%s"', (total, want) => {
    expect(usual_aside(total, 100)).toBe(want);
  });

  it('has no aside without an average', () => {
    expect(usual_aside(50, null)).toBeNull();
    expect(usual_aside(50, 0)).toBeNull();
  });

  it('shares blocks of the block sum, a zero sum counting 1', () => {
    expect(block_share(25, 75)).toBe(33);
    expect(block_share(0, 0)).toBe(0);
    // Exact halves go up, as in the exported Markdown.
    expect(block_share(23, 40)).toBe(58);
    expect(block_share(29, 200)).toBe(15);
    expect(block_share(1, 8)).toBe(13);
  });
});
