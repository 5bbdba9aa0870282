import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { HealthSection } from './HealthSection';
import { MakeSuggestionsButton, SuggestionRow, SuggestionsSection } from './SuggestionsSection';
import { evidence, health, kind, row, suggestion } from './fixtures';
import {
  cell_edge,
  copy_text,
  effect_text,
  has_hangul,
  labels_by_day,
  last_30_days,
  latest_evidence,
  merge_health_rows,
  project_row_meta,
  row_bar_percent,
  split_suggestions,
  suggestion_footer,
  suggestion_result_text,
} from './projects';
import { start_job } from '../../stores/jobs';
import type { SuggestionEffect } from '../../bridge/types';

const none = () => undefined;
const count = (html: string, needle: string) => html.split(needle).length - 1;

describe('merge_health_rows', () => {
  it('appends health records of unknown roots after the rows, longest work first, stable on ties', () => {
    const rows = [row('/w/b'), row('/w/a')];
    const records = [
      health('/w/a', { active_minutes: 999 }),
      health('/w/x', { active_minutes: 10 }),
      health('', { active_minutes: 30 }),
      health('/w/y', { active_minutes: 30 }),
      health('/w/z', { active_minutes: 50, days: 7 }),
    ];
    const merged = merge_health_rows(rows, records);
    expect(merged.map((r) => r.root)).toEqual(['/w/b', '/w/a', '/w/z', '', '/w/y', '/w/x']);
    expect(merged[2]).toEqual({
      name: 'z',
      root: '/w/z',
      days: 7,
      minutes: 50,
      commits: 0,
      first_date: '',
      last_date: '',
      latest_summary: null,
    });
    expect(merge_health_rows([], [])).toEqual([]);
  });

  it('gives every row a bar of at least 2 %', () => {
    const rows = [row('/a', { minutes: 0 }), row('/b', { minutes: 0 })];
    expect(rows.map((r) => row_bar_percent(r.minutes, rows))).toEqual([2, 2]);
    const mixed = [row('/a', { minutes: 200 }), row('/b', { minutes: 50 }), row('/c', { minutes: 1 })];
    expect(mixed.map((r) => row_bar_percent(r.minutes, mixed))).toEqual([100, 25, 2]);
  });

  it('leaves out commits of a health-only row and counts checks and new suggestions', () => {
    expect(project_row_meta(row('/a'), 2, 1, '2시간')).toBe('2시간 · 3일 · 커밋 4 · 점검 2 · 제안 1');
    expect(project_row_meta(row('/a', { last_date: '' }), 0, 0, '1시간')).toBe('1시간 · 3일');
  });
});

describe('blocker kinds chart', () => {
  it('covers the 30 local days that end today', () => {
    const days = last_30_days(new Date(2025, 2, 20, 23, 30));
    expect(days).toHaveLength(30);
    expect(days[0]).toBe('2025-02-19');
    expect(days[29]).toBe('2025-03-20');
    // The clocks change on 9 March in New York; every date appears once.
    expect(new Set(days).size).toBe(30);
    expect(last_30_days(new Date(2025, 0, 3, 0, 5))[0]).toBe('2024-12-05');
  });

  it('aligns the hover card to the left for the first 4 cells and to the right for the last 4', () => {
    const edges = Array.from({ length: 30 }, (_, i) => cell_edge(i));
    expect(edges.slice(0, 4).every((e) => e === 'start')).toBe(true);
    expect(edges.slice(4, 26).every((e) => e === 'middle')).toBe(true);
    expect(edges.slice(26).every((e) => e === 'end')).toBe(true);
  });

  it('groups labels by day and finds the first entry of the latest day', () => {
    const list = [evidence('2025-03-02', 'a'), evidence('2025-03-05', 'b'), evidence('2025-03-02', 'c'), evidence('2025-03-05', 'd')];
    expect(labels_by_day(list).get('2025-03-02')).toEqual(['a', 'c']);
    expect(latest_evidence(list)?.label).toBe('b');
    expect(latest_evidence([])).toBeNull();
  });

  it('fills a day with two entries at 90 %, one at 55 %, and a kind without evidence has no latest line', () => {
    const days = last_30_days();
    const h = health('/w/a', {
      kinds: [
        kind('test_fail', '테스트 실패', [evidence(days[29], '빌드 깨짐'), evidence(days[29], '린트'), evidence(days[3], '첫 실패')]),
        kind('slow', '오래 도는 작업', []),
      ],
    });
    const html = renderToStaticMarkup(<HealthSection health={h} onOpenDay={none} onChanged={none} />);
    expect(html).toContain(`data-day="${days[29]}" data-fill="90"`);
    expect(html).toContain(`data-day="${days[3]}" data-fill="55"`);
    expect(count(html, 'data-kind-latest')).toBe(1);
    expect(html).toContain('최근: 빌드 깨짐');
    expect(html).toContain(`막힌 유형 · 최근 30일 (${days[0].slice(5)} → ${days[29].slice(5)}) · 점을 누르면 그날 요약`);
    expect(count(html, 'data-day=')).toBe(60);
  });
});

describe('health section', () => {
  it('without checks says so and still shows the chart and the classify line', () => {
    const h = health('/w/a', { kinds: [kind('unclassified', '미분류', [], 3)], interrupted: 2 });
    const html = renderToStaticMarkup(<HealthSection health={h} onOpenDay={none} onChanged={none} />);
    expect(html).toContain('반복되는 막힘이 없습니다.');
    expect(html).toContain('data-kinds-chart');
    expect(html).toContain('유형 없는 막힘 3건');
    expect(html).toContain('유형 붙이기');
    expect(html).toContain('중단 2');
    expect(html).not.toContain('권한 거절');
    // The figure says it counts the requests' time, not the days' work time.
    expect(html).toContain('최근 30일 요청에 든 시간');
    expect(html).not.toContain('최근 30일 작업');
  });

  it('without unclassified blockers shows no count and no button', () => {
    const h = health('/w/a', {
      checks: [{ kind: 'repeat_kind', title: '테스트 실패가 반복됩니다', now: 3, before: null, evidence: [evidence('2025-03-02', 'x')] }],
      repeated_errors: [{ command: 'npm test', days: 3, failures: 5, evidence: [] }],
      session_attributed_days: 2,
      issues_tracked_since: '2025-02-01',
    });
    const html = renderToStaticMarkup(<HealthSection health={h} onOpenDay={none} onChanged={none} />);
    expect(html).not.toContain('유형 붙이기');
    expect(html).not.toContain('유형 없는 막힘');
    expect(html).toContain('근거 1');
    expect(html).toContain('여러 날 실패한 명령 1');
    expect(html).toContain(' 3일 · 5번');
    expect(html).toContain('2일은 세션을 시작한 폴더 기준으로 셈. 이슈 추적은 2025-02-01부터.');
  });
});

describe('suggestion texts', () => {
  const effect = (state: SuggestionEffect['state'], before: number, after: number): SuggestionEffect => ({
    days: 9,
    before: { items: before, days: 2 },
    after: { items: after, days: 1 },
    state,
  });

  it.each([
    ['early', 'kind:slow', '적용 9일째 · 판단하기엔 이른 시점'],
    ['no_records', 'kind:slow', '적용 9일째 · 적용한 뒤 기록이 없음'],
    ['uncomparable', 'kind:slow', '적용 9일째 · 앞뒤 기록을 다른 방식으로 세서 비교하지 않음'],
    ['measured', 'kind:slow', '적용 후 9일: 대상 1건 (적용 전 9일 4건)'],
    ['measured', 'command:npm test', '적용 후 9일: 대상 1번 (적용 전 9일 4번)'],
  ] as const)('effect %s of %s', (state, target, text) => {
    expect(effect_text({ effect: effect(state, 4, 1), target, target_label: '대상' })).toBe(text);
  });

  it('has no effect line without an effect', () => {
    expect(effect_text({ effect: null, target: 'kind:slow', target_label: 'x' })).toBeNull();
  });

  it.each([
    [0, 2, '근거가 맞지 않아 버린 제안 2개'],
    [3, 1, '제안 3개 · 버린 것 1개'],
    [3, 0, '제안 3개'],
    [0, 0, '새 제안이 없습니다'],
  ])('a run that added %s and dropped %s says %s', (added, dropped, text) => {
    expect(suggestion_result_text({ added, dropped })).toBe(text);
  });

  // A section counts what it lists: the run's suggestions of its own scope.
  it.each([
    [1, 0, 0, false, '여기엔 새 제안 없음 · 다른 프로젝트·공통 제안 1개'],
    [3, 1, 1, false, '제안 1개 · 다른 프로젝트·공통 제안 2개 · 버린 것 1개'],
    [2, 0, 2, false, '제안 2개'],
    [2, 0, 1, true, '제안 1개 · 프로젝트별 제안 1개'],
    [0, 2, 0, true, '근거가 맞지 않아 버린 제안 2개'],
    [0, 0, 0, false, '새 제안이 없습니다'],
  ])('a run that added %s, dropped %s, %s of them here (common %s): %s', (added, dropped, here, common, text) => {
    expect(suggestion_result_text({ added, dropped }, { here, common })).toBe(text);
  });

  it('uses monospace only for text without a Hangul syllable', () => {
    expect(has_hangul('echo hi')).toBe(false);
    expect(has_hangul('ㄱㄴ jamo only')).toBe(false);
    expect(has_hangul('테스트 먼저')).toBe(true);
    const mono = renderToStaticMarkup(<SuggestionRow s={suggestion('s1')} onChanged={none} onOpenDay={none} />);
    expect(mono).toContain('data-suggestion-text="mono"');
    const sans = renderToStaticMarkup(<SuggestionRow s={suggestion('s1', { text: '커밋 전에 테스트' })} onChanged={none} onOpenDay={none} />);
    expect(sans).toContain('data-suggestion-text="sans"');
  });

  it('names the action, the target and the baseline in the footer', () => {
    expect(suggestion_footer(suggestion('s1'), '3월 8일 (토)')).toBe('CLAUDE.md에 추가 · 줄이려는 것: 테스트 실패 (3월 8일 (토) 기준 30일 4건)');
    expect(suggestion_footer(suggestion('s1', { action: 'hook', target: 'command:make' }), 'd')).toBe(
      'Claude Code 훅 설정 · 줄이려는 것: 테스트 실패 (d 기준 30일 4번)',
    );
  });

  it('shows a suggestion text that looks like markup as text, never as markup', () => {
    const s = suggestion('s1', { text: '<img src=x onerror=alert(1)>\nrm -rf build' });
    const html = renderToStaticMarkup(<SuggestionRow s={s} onChanged={none} onOpenDay={none} />);
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;\nrm -rf build');
    expect(html).not.toContain('<img');
  });
});

describe('suggestions section', () => {
  const items = [
    suggestion('s1', { scope: '/w/a' }),
    suggestion('s2', { status: 'applied', applied_on: '2025-03-09', effect: null }),
    suggestion('s3', { status: 'dismissed' }),
    suggestion('s4', { created: '2025-03-07' }),
    suggestion('s5', { status: 'applied', applied_on: '2025-03-01', effect: { days: 8, before: { items: 5, days: 3 }, after: { items: 1, days: 1 }, state: 'measured' } }),
  ];

  it('splits the scope by status in answer order', () => {
    const split = split_suggestions(items, 'common');
    expect(split.fresh.map((s) => s.id)).toEqual(['s4']);
    expect(split.applied.map((s) => s.id)).toEqual(['s2', 's5']);
    expect(split.dismissed.map((s) => s.id)).toEqual(['s3']);
    expect(split_suggestions(items, '/w/a').rows.map((s) => s.id)).toEqual(['s1']);
  });

  it('shows new, then applied rows, the comparison note and the dismissed ones folded', () => {
    const html = renderToStaticMarkup(
      <SuggestionsSection scope="common" items={items} title="공통 제안" onChanged={none} onOpenDay={none} />,
    );
    expect(html).toContain('3월 7일 (금) 만듦 · kelto는 설정 파일을 고치지 않습니다. 복사해 넣고 &quot;적용함&quot;을 누르세요');
    expect(html.indexOf('data-suggestion="s4"')).toBeLessThan(html.indexOf('data-suggestion="s2"'));
    expect(count(html, 'data-effect')).toBe(1); // s2 has no effect
    expect(html).toContain('적용 후 8일: 테스트 실패 1건 (적용 전 8일 5건)');
    expect(html).toContain('적용 전후 같은 길이의 기간을 비교한 것일 뿐 원인은 아닙니다.');
    expect(html).toContain('안 한 제안 1');
    expect(html).toContain('다시 만들기');
    expect(html).not.toContain('data-suggestion="s1"');
  });

  it('an empty scope explains what the run does and offers to make suggestions', () => {
    const html = renderToStaticMarkup(<SuggestionsSection scope="/w/z" items={items} title="제안" onChanged={none} onOpenDay={none} />);
    expect(html).toContain('막힘 제목·원인과 CLAUDE.md 내용을 Claude Code에 보내 반복되는 막힘을 줄일 변경을 받아 봅니다.');
    expect(html).toContain('>제안 만들기<');
  });

  it('a running suggestion job shows in every section without a button', async () => {
    let finish!: () => void;
    const job = start_job('suggestions', '제안 만들기', () => new Promise<unknown>((r) => (finish = () => r({ added: 0, dropped: 0 }))));
    const html = renderToStaticMarkup(<MakeSuggestionsButton hasAny onDone={none} />);
    expect(html).toContain('제안을 만드는 중 · 0초');
    expect(html).not.toContain('다시 만들기');
    finish();
    await job.promise;
  });
});

describe('copying', () => {
  it.each([
    ['a clipboard that takes the text', { writeText: () => Promise.resolve() }, true],
    ['a clipboard that refuses', { writeText: () => Promise.reject(new Error('NotAllowedError')) }, false],
    [
      'a clipboard that throws at once',
      {
        writeText: () => {
          throw new Error('no');
        },
      },
      false,
    ],
    ['no clipboard', undefined, false],
    ['a clipboard without writeText', {} as never, false],
  ])('%s', async (_, clipboard, ok) => {
    expect(await copy_text('x', clipboard)).toBe(ok);
  });

  it('hands over the exact text', async () => {
    const seen: string[] = [];
    await copy_text('line 1\n  line 2', { writeText: async (t) => void seen.push(t) });
    expect(seen).toEqual(['line 1\n  line 2']);
  });
});
