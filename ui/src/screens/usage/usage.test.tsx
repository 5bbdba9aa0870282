import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { LimitRow, LimitsSection } from './UsageScreen';
import { ShareBar, UsageBreakdown } from './UsageBreakdown';
import { UsageChart } from './UsageChart';
import { group, limits, report, usage } from './fixtures';
import {
  bar_description,
  bar_opens_day,
  bar_shape,
  breakdown,
  budget_view,
  chart_bars,
  closing_note,
  create_report_reader,
  format_cost_cell,
  format_date_range,
  limits_hint,
  scale_top,
  share_text,
  sparkline_points,
  step_end,
  tick_shown,
  axis_labels,
  tooltip_place,
  unwrapped_names,
} from './usage';
import type { ReportState } from './usage';
import type { UsageReport } from '../../bridge/types';
import { flush } from '../../test/async';

const count = (html: string, needle: string) => html.split(needle).length - 1;

describe('chart bars', () => {
  it('one day gives 24 hourly bars from by_hour, all unknown when the day lost its transcripts', () => {
    const by_hour = Array(24).fill(0);
    by_hour[9] = 1.25;
    by_hour[10] = null;
    const r = report({ total: usage(1.25, 100, { by_hour: by_hour.slice(0, 20) }) });
    const bars = chart_bars(r, 1);
    expect(bars).toHaveLength(24);
    expect(bars[9]).toMatchObject({ label: '2025-03-10 · 9시–10시', tick: '9', cost: 1.25, tokens: null, date: null });
    expect(bars[10].cost).toBe(0);
    expect(bars[23].cost).toBe(0); // past the end of a short list
    expect(bars.every((b) => !b.unknown)).toBe(true);
    expect(chart_bars(report({ unknown_days: ['2025-03-10'] }), 1).every((b) => b.unknown)).toBe(true);
  });

  it('several days give one bar per date of the days and the unknown days, sorted', () => {
    const r = report({
      days: [
        { date: '2025-03-09', usage: usage(2, 500), minutes: 30 },
        { date: '2025-03-07', usage: usage(null, 40), minutes: 0 },
      ],
      unknown_days: ['2025-03-08', '2025-03-07'],
    });
    const bars = chart_bars(r, 7);
    expect(bars.map((b) => [b.label, b.tick, b.unknown])).toEqual([
      ['2025-03-07', '03-07', true],
      ['2025-03-08', '03-08', true],
      ['2025-03-09', '03-09', false],
    ]);
    expect(bars[1]).toMatchObject({ tokens: null, minutes: null, cost: 0, date: '2025-03-08' });
    expect(bars[2]).toMatchObject({ tokens: 500, minutes: 30, cost: 2 });
    expect(bar_opens_day(bars[2])).toBe(true);
    expect(bar_opens_day(bars[1])).toBe(false);
  });

  it('the scale ignores unknown bars and has a floor; small values still show', () => {
    const r = report({
      days: [
        { date: '2025-03-01', usage: usage(0.001, 3), minutes: 0 },
        { date: '2025-03-02', usage: usage(0, 0), minutes: 0 },
      ],
      unknown_days: ['2025-03-03'],
    });
    const bars = chart_bars(r, 7);
    expect(scale_top(bars, true)).toBe(0.01);
    expect(scale_top(bars, false)).toBe(3);
    expect(scale_top([], false)).toBe(1);
    expect(bar_shape(bars[0], true, 0.01)).toEqual({ kind: 'value', percent: 10 });
    expect(bar_shape({ ...bars[0], cost: 0.00001 }, true, 100)).toEqual({ kind: 'value', percent: 1 });
    expect(bar_shape(bars[1], true, 0.01)).toEqual({ kind: 'zero' });
    expect(bar_shape(bars[2], true, 0.01)).toEqual({ kind: 'unknown' });
  });

  it('describes a bar for assistive technology', () => {
    const [known] = chart_bars(report({ days: [{ date: '2025-03-09', usage: usage(1.5, 12345), minutes: 75 }] }), 7);
    expect(bar_description(known, true)).toBe('2025-03-09 · 환산 $1.50 · 12,345 토큰 · 작업 1시간 15분');
    expect(bar_description(known, false)).toBe('2025-03-09 · 12,345 토큰 · 작업 1시간 15분');
    const hour = chart_bars(report(), 1)[3];
    expect(bar_description(hour, true)).toBe('2025-03-10 · 3시–4시 · 환산 $0.00');
    expect(bar_description({ ...hour, unknown: true }, true)).toBe('2025-03-10 · 3시–4시 · 기록 없음');
  });

  it.each([
    ['pointer in the middle', 600, { pointer: { x: 100, y: 50 } }, { left: 114, top: 34 }],
    ['pointer at the right edge', 600, { pointer: { x: 590, y: 5 } }, { left: 392, top: 0 }],
    ['pointer at the left edge', 600, { pointer: { x: 0, y: 100 } }, { left: 14, top: 84 }],
    ['focus on the first column', 600, { column_center: 10 }, { left: 0, top: 8 }],
    ['focus on the last column', 600, { column_center: 595 }, { left: 392, top: 8 }],
    ['focus in the middle', 600, { column_center: 300 }, { left: 196, top: 8 }],
    ['plot narrower than the tooltip', 150, { column_center: 75 }, { left: 0, top: 8 }],
  ] as const)('keeps the tooltip inside the plot: %s', (_, width, at, place) => {
    expect(tooltip_place(width, at)).toEqual(place);
  });

  it('labels only some ticks', () => {
    const hours = Array.from({ length: 24 }, (_, h) => h).filter((h) => tick_shown(1, h, 24));
    expect(hours).toEqual([0, 6, 12, 18, 23]);
    expect(Array.from({ length: 7 }, (_, i) => tick_shown(7, i, 7)).every(Boolean)).toBe(true);
    const month = Array.from({ length: 30 }, (_, i) => i).filter((i) => tick_shown(30, i, 30));
    expect(month).toEqual([1, 8, 15, 22, 29]);
  });

  // Pitches of a 30-day plot: the default window, 720 px, 150 % and 200 % zoom.
  it.each([
    [30, 26, [1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29]],
    [30, 18, [2, 5, 8, 11, 14, 17, 20, 23, 26, 29]],
    [30, 12, [1, 5, 9, 13, 17, 21, 25, 29]],
    [30, 9, [4, 9, 14, 19, 24, 29]],
    [7, 60, [0, 1, 2, 3, 4, 5, 6]],
    [7, 14, [0, 3, 6]],
  ] as const)('%i days %i px apart: labels never touch and today is always labelled', (count, pitch, want) => {
    const shown = Array.from({ length: count }, (_, i) => i).filter((i) => tick_shown(count, i, count, pitch));
    expect(shown).toEqual(want);
    for (let k = 1; k < shown.length; k++) expect((shown[k] - shown[k - 1]) * pitch).toBeGreaterThanOrEqual(5 * 6);
  });

  it('an axis with nothing on it reads 0 once, not $0.01 twice', () => {
    const zero = { label: 'd', tick: 'd', cost: 0, tokens: 0, minutes: 0, unknown: false, date: 'd' };
    expect(axis_labels([zero, { ...zero, unknown: true }], true)).toEqual(['', '', '$0']);
    expect(axis_labels([zero], false)).toEqual(['', '', '0']);
    expect(axis_labels([], true)).toEqual(['', '', '$0']);
    expect(axis_labels([zero, { ...zero, cost: 3, tokens: 4000 }], true)).toEqual(['$3.00', '$1.50', '$0']);
    expect(axis_labels([zero, { ...zero, cost: 3, tokens: 4000 }], false)).toEqual(['4K', '2K', '0']);
  });
});

describe('chart drawing', () => {
  const week = report({
    end: '2025-03-10',
    days: [
      { date: '2025-03-09', usage: usage(2, 500), minutes: 30 },
      { date: '2025-03-10', usage: usage(0, 0), minutes: 0 },
    ],
    unknown_days: ['2025-03-07', '2025-03-08'],
  });

  it('draws unknown days as dashed outlines and names the bars that open a day', () => {
    const html = renderToStaticMarkup(<UsageChart r={week} span={7} showCost onOpenDay={() => undefined} />);
    expect(count(html, 'data-shape="unknown"')).toBe(2);
    expect(count(html, 'data-shape="zero"')).toBe(1);
    expect(count(html, 'data-shape="value"')).toBe(1);
    expect(html).toContain('aria-label="2025-03-09 · 환산 $2.00 · 500 토큰 · 작업 30분 · 그날 사용량 보기"');
    expect(html).toContain('aria-label="2025-03-07 · 기록 없음"');
    expect(html).toContain('2025-03-07 — 2025-03-10');
    expect(html).toContain('날짜별 사용량');
    expect(html).toContain('aria-label="차트 지표"');
  });

  it('one day without cost shows the hourly-tokens message in place of bars', () => {
    const html = renderToStaticMarkup(<UsageChart r={week} span={1} showCost={false} onOpenDay={() => undefined} />);
    expect(html).toContain('시간별 토큰 기록은 아직 제공되지 않습니다. 7일·30일에서 날짜별 토큰을 확인하세요.');
    expect(html).not.toContain('data-bar');
    expect(html).toContain('시간별 사용량');
  });

  it('one day whose cost has no hours says the hours are unknown instead of drawing 24 zero bars', () => {
    const cases: Array<[string, UsageReport, boolean]> = [
      ['priced day without hours', report({ total: usage(0.12, 900, { by_hour: [] }) }), true],
      ['priced day with hours', report({ total: usage(0.12, 900) }), false],
      ['day without cost', report({ total: usage(0, 900, { by_hour: [] }) }), false],
    ];
    for (const [name, r, unknown] of cases) {
      const html = renderToStaticMarkup(<UsageChart r={r} span={1} showCost onOpenDay={() => undefined} />);
      expect(html.includes('시간별 막대를 그릴 수 없습니다'), name).toBe(unknown);
      expect(html.includes('data-bar'), name).toBe(!unknown);
    }
  });

  it('a span without any day says so', () => {
    const html = renderToStaticMarkup(<UsageChart r={report()} span={30} showCost onOpenDay={() => undefined} />);
    expect(html).toContain('이 기간에 표시할 기록이 없습니다.');
    expect(html).toContain('기록 없음');
  });
});

describe('breakdown', () => {
  const rows = (n: number) => Array.from({ length: n }, (_, i) => group(`p${i}`, 10 - i, 1000));

  it('folds more than seven rows into six and a rest row of at least two', () => {
    const eight = breakdown(rows(8), true);
    expect(eight.rows).toHaveLength(6);
    expect(eight.rest).toMatchObject({ count: 2, names: 'p6, p7', cost: 4 + 3, tokens: 2000 });
    const seven = breakdown(rows(7), true);
    expect(seven.rows).toHaveLength(7);
    expect(seven.rest).toBeNull();
  });

  it.each([
    [0.4, 100, '<1%'],
    [0, 100, '0%'],
    [0.5, 0, '0%'],
    [1, 100, '1%'],
    [49.5, 100, '50%'],
    [100, 100, '100%'],
  ])('share %s of %s reads %s', (m, sum, text) => {
    expect(share_text(m, sum)).toBe(text);
  });

  it('ranks by cost with show-cost on and a priced row, otherwise by tokens', () => {
    const groups = [group('a', 1, 100), group('b', 3, 900)];
    const by_cost = breakdown(groups, true);
    expect(by_cost.cost_rank).toBe(true);
    expect(by_cost.rows.map((r) => r.share)).toEqual([0.25, 0.75]);
    const off = breakdown(groups, false);
    expect(off.cost_rank).toBe(false);
    expect(off.rows.map((r) => [r.group.name, r.share])).toEqual([
      ['b', 0.9],
      ['a', 0.1],
    ]);
    expect(breakdown([group('a', 0, 10), group('b', 0, 30)], true).cost_rank).toBe(false);
  });

  it('with cost hidden the rows follow the tokens they show, and the rest row folds the smallest', () => {
    // The report's cost order: a, b, c, ...; the tokens say otherwise.
    const groups = [group('a', 9, 100), group('b', 8, 5000), group('c', 7, 300), group('d', 6, 300)];
    expect(breakdown(groups, false).rows.map((r) => r.group.name)).toEqual(['b', 'c', 'd', 'a']);
    expect(breakdown(groups, true).rows.map((r) => r.group.name)).toEqual(['a', 'b', 'c', 'd']);
    const many = Array.from({ length: 8 }, (_, i) => group(`p${i}`, 10 - i, 100 * (i + 1)));
    const folded = breakdown(many, false);
    expect(folded.rows.map((r) => r.group.name)).toEqual(['p7', 'p6', 'p5', 'p4', 'p3', 'p2']);
    expect(folded.rest).toMatchObject({ count: 2, names: 'p1, p0', tokens: 300 });
  });

  it('an all-unpriced model row shows 단가 미등록 in cost and trend cells and — as its share', () => {
    const groups = [
      group('claude-x', 2, 100, { series_cost: [1, 1] }),
      group('z-ai/glm', 0, 50, { unpriced: 50, series_cost: [0, 0] }),
    ];
    const html = renderToStaticMarkup(<UsageBreakdown title="사용량 구성" rows={groups} showCost span={7} />);
    expect(count(html, '단가 미등록')).toBe(3); // cost cell, trend cell, and the note's first word
    expect(html).toContain('<span data-share="">—</span>');
    expect(html).toContain('단가 미등록 토큰은 환산 비용에서 제외됩니다.');
    expect(html).toContain('비용 비율');
  });

  it('with show-cost off the cost cells are empty and the trend follows the tokens', () => {
    const groups = [group('a', 1, 100, { series_tokens: [40, 60] }), group('b', 2, 300, { series_tokens: [5] })];
    const html = renderToStaticMarkup(<UsageBreakdown title="t" rows={groups} showCost={false} span={7} />);
    expect(html).not.toContain('$');
    expect(html).toContain('토큰 비율');
    expect(html).toContain('aria-label="a · 날짜별 토큰"');
    expect(html).not.toContain('aria-label="b · 날짜별 토큰"'); // one value: no line
  });

  it('one day has no trend column; no rows shows the empty state', () => {
    expect(renderToStaticMarkup(<UsageBreakdown title="t" rows={[group('a', 1, 1)]} showCost span={1} />)).not.toContain('추세');
    expect(renderToStaticMarkup(<UsageBreakdown title="t" rows={[]} showCost span={7} />)).toContain(
      '이 기간에 표시할 기록이 없습니다.',
    );
  });

  it.each([
    [1.5, 0, 100, '$1.50'],
    [1.5, 10, 100, '$1.50 · 일부'],
    [0, 100, 100, '단가 미등록'],
    [0, 120, 100, '단가 미등록'],
    [0, 0, 0, '$0.00'],
  ])('format_cost_cell(%s, %s, %s) is %s', (cost, unpriced, total, text) => {
    expect(format_cost_cell(cost, unpriced, total)).toBe(text);
  });

  it('sparklines: none for one value, a faint flat line for zeros', () => {
    expect(sparkline_points([5])).toBeNull();
    expect(sparkline_points([0, 0, 0])).toEqual({ points: '0,18 48,18 96,18', flat: true });
    expect(sparkline_points([0, 2, 4])).toEqual({ points: '0,18 48,10 96,2', flat: false });
  });
});

describe('dates and steps', () => {
  it.each([
    ['2025-03-04', '2025-03-10', '3월 4일~10일'],
    ['2025-02-25', '2025-03-10', '2월 25일~3월 10일'],
    ['2024-12-31', '2025-01-06', '12월 31일~1월 6일'],
  ])('format_date_range(%s, %s) is %s', (a, b, text) => {
    expect(format_date_range(a, b)).toBe(text);
  });

  it('a forward step stops at today; a back step moves a whole span', () => {
    expect(step_end('2025-03-07', 7, 1, '2025-03-10')).toBe('2025-03-10');
    expect(step_end('2025-02-20', 7, 1, '2025-03-10')).toBe('2025-02-27');
    expect(step_end('2025-03-10', 30, -1, '2025-03-10')).toBe('2025-02-08');
    expect(step_end('2025-03-01', 1, -1, '2025-03-10')).toBe('2025-02-28');
  });
});

describe('limits and budget', () => {
  it('a window is strong from 80 % on the unrounded value', () => {
    const almost = renderToStaticMarkup(<LimitRow name="5시간" w={{ used_percent: 79.6, resets_at: null }} now={0} />);
    expect(almost).toContain('80%');
    expect(almost).not.toContain('data-share-bar="strong"');
    expect(almost).toContain('초기화 시각 모름');
    const full = renderToStaticMarkup(<LimitRow name="5시간" w={{ used_percent: 80, resets_at: null }} now={0} />);
    expect(full).toContain('data-share-bar="strong"');
    expect(renderToStaticMarkup(<LimitRow name="x" w={null} now={0} />)).toBe('');
  });

  // Codex may give no reset time; that is not a refill. Only a reset time
  // that has come is one, and then nothing of the window is used any more.
  it.each([
    ['no reset time', 38, null, '38%', '초기화 시각 모름'],
    ['a reset that has come', 0, -60_000, '0%', '다시 찼음'],
    ['a reset that came after the answer', 73, -1, '0%', '다시 찼음'],
    ['a reset still ahead', 38, 3_600_000, '38%', '에 다시 참'],
  ])('%s', (_, used, from_now, percent, reset) => {
    const now = new Date(2025, 2, 10, 9, 0).getTime();
    const resets_at = from_now === null ? null : now + from_now;
    const html = renderToStaticMarkup(<LimitRow name="5시간" w={{ used_percent: used, resets_at }} now={now} />);
    expect(html).toContain(`>${percent}<`);
    expect(html).toContain(reset);
    if (reset !== '다시 찼음') expect(html).not.toContain('다시 찼음');
  });

  it('a window with a reset time says when it fills again', () => {
    const now = new Date(2025, 2, 10, 9, 0).getTime();
    const later = new Date(2025, 2, 10, 14, 30).getTime();
    const html = renderToStaticMarkup(<LimitRow name="5시간" w={{ used_percent: 12, resets_at: later }} now={now} />);
    expect(html).toMatch(/2:30에 다시 참/);
  });

  it.each([
    ['claude limits present', [limits('claude', 'Claude Code', 10)], 'on', [], null],
    [
      'disconnected',
      [limits('codex', 'Codex', 5)],
      'disconnected',
      ['a'],
      'Claude Code 한도 연결이 끊겼습니다. 다른 도구가 상태 표시줄 설정을 바꾼 것 같습니다. 설정에서 다시 연결할 수 있습니다.',
    ],
    [
      'two unwrapped projects',
      [],
      'on',
      ['alpha', 'beta'],
      'alpha 등 2개 프로젝트는 자기 상태 표시줄을 써서 한도가 들어오지 않습니다. 설정의 ‘프로젝트 상태 표시줄’에서 연결하세요.',
    ],
    [
      'one unwrapped project',
      [],
      'on',
      ['알파'],
      '알파는 자기 상태 표시줄을 써서 한도가 들어오지 않습니다. 설정의 ‘프로젝트 상태 표시줄’에서 연결하세요.',
    ],
    ['status line on', [], 'on', [], 'Claude Code 한도는 Claude Code에서 다음 답이 오면 나타납니다. Pro, Max 구독에서만 알려 줍니다.'],
    ['status line off', [], 'off', [], 'Claude Code 한도를 보려면 설정에서 ‘Claude Code 사용 한도 가져오기’를 켜세요.'],
    ['settings never came', [], null, [], 'Claude Code 한도를 보려면 설정에서 ‘Claude Code 사용 한도 가져오기’를 켜세요.'],
  ] as const)('hint: %s', (_, list, statusline, unwrapped, hint) => {
    expect(limits_hint([...list], statusline, [...unwrapped])).toBe(hint);
  });

  it('names unwrapped projects by the last part of their root', () => {
    expect(
      unwrapped_names([
        { root: '/home/dev/alpha/', wrapped: false },
        { root: '/home/dev/beta', wrapped: true },
        { root: '/', wrapped: false },
        { root: 'gamma' },
      ]),
    ).toEqual(['alpha', '/', 'gamma']);
  });

  it('shows each account with its windows, the Vimo note, and the loading state', () => {
    const list = [limits('claude', 'Claude Code', 50), limits('codex', 'Codex (Vimo 2)', 90)];
    const html = renderToStaticMarkup(<LimitsSection list={list} now={0} statusline="on" unwrapped={[]} />);
    expect(html).toContain('Vimo가 관리하는 Codex 기록에서 가져온 한도');
    expect(count(html, 'data-limit-row="5시간"')).toBe(2);
    expect(html).not.toContain('data-limit-row="주간"');
    expect(html).not.toContain('data-limits-hint');
    expect(renderToStaticMarkup(<LimitsSection list={null} now={0} statusline="on" unwrapped={[]} />)).toContain('불러오는 중…');
  });

  it.each([
    [null, 10, null],
    [0, 10, null],
    [100, 85, { share: 0.85, strong: true }],
    [100, 79, { share: 0.79, strong: false }],
    [100, 120, { share: 1.2, strong: true }],
    [100, null, { share: 0, strong: false }],
  ])('budget %s with month cost %s', (budget, month, view) => {
    expect(budget_view(report({ monthly_budget: budget, month_cost: month }))).toEqual(view);
  });

  it('a share bar is never wider than full', () => {
    expect(renderToStaticMarkup(<ShareBar share={1.2} strong />)).toContain('width:100%');
    expect(renderToStaticMarkup(<ShareBar share={-1} />)).toContain('width:0%');
  });
});

describe('closing note', () => {
  it('adds the routed-model sentence and the count of lost days only when they apply', () => {
    const plain = closing_note(report());
    expect(plain).toBe(
      '환산 비용은 토큰에 공개 API 가격(2025-02-01 기준)을 곱한 값입니다. 구독으로 쓰면 실제로 내는 돈과 다릅니다.',
    );
    const routed = closing_note(
      report({ by_model: [group('z-ai/glm-5.3', 0.5, 10), group('a/b', 0, 10)], unknown_days: ['2025-03-01', '2025-03-02'] }),
    );
    expect(routed).toContain(' 이름에 경로가 붙은 모델(예: z-ai/glm-5.3)은 OpenRouter에서');
    expect(routed.endsWith(' 대화 기록이 지워진 2일은 빠져 있습니다.')).toBe(true);
    expect(closing_note(report({ by_model: [group('a/b', 0, 10)] }))).toBe(plain);
  });
});

describe('report reading', () => {
  function deferred() {
    const calls: Array<{ days: number; end: string; resolve: (r: UsageReport) => void; reject: (e: string) => void }> = [];
    const read = (days: number, end: string) =>
      new Promise<UsageReport>((resolve, reject) => calls.push({ days, end, resolve, reject }));
    return { calls, read };
  }

  it('drops an answer for a span or day that is no longer asked for', async () => {
    const api = deferred();
    const states: ReportState[] = [];
    const reader = create_report_reader(api.read, (s) => states.push(s));
    reader.read(30, '2025-03-10');
    reader.read(1, '2025-03-10');
    const day = report({ end: '2025-03-10' });
    api.calls[1].resolve(day);
    api.calls[0].resolve(report({ end: 'late' }));
    await flush();
    expect(api.calls.map((c) => [c.days, c.end])).toEqual([
      [30, '2025-03-10'],
      [1, '2025-03-10'],
    ]);
    expect(states).toEqual([
      { report: null, error: null, asked: '30:2025-03-10' },
      { report: null, error: null, asked: '1:2025-03-10' },
      { report: day, error: null, asked: '1:2025-03-10' },
    ]);
  });

  it('shows the failure of the current read and nothing after stop', async () => {
    const api = deferred();
    const states: ReportState[] = [];
    const reader = create_report_reader(api.read, (s) => states.push(s));
    reader.read(7, '2025-03-10');
    api.calls[0].reject('date');
    await flush();
    expect(states.at(-1)).toEqual({ report: null, error: 'date', asked: '7:2025-03-10' });
    reader.read(7, '2025-03-03');
    reader.stop();
    api.calls[1].resolve(report());
    await flush();
    expect(states.at(-1)).toEqual({ report: null, error: null, asked: '7:2025-03-03' });
  });
});
