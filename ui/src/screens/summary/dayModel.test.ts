import { describe, expect, it } from 'vitest';
import type { Turn } from '../../bridge/types';
import { bar_box, block_share, timeline_axis, turn_marked, turn_spend_text, turn_tooltip, usual_aside } from './dayModel';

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
