// The report pages drawn to static markup: titles, figures and what is left
// out for days and periods without records or without a summary.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { DayLine, Report } from '../../bridge/types';
import { EnvironmentContext } from '../../lib/hooks';
import { GenerateButton } from './controls';
import { DayReportView } from './DayReportView';
import type { PeriodReport } from './PeriodReportView';
import { month_open_items } from './openItems';
import { PeriodReportView, period_totals } from './PeriodReportView';

const text = (html: string) => html.replace(/<[^>]+>/g, '|').replace(/\|+/g, '|');
const noop = () => undefined;

const metrics = {
  active_minutes: 0,
  sessions: 0,
  prompts: 0,
  commits: 0,
  my_commits: null,
  insertions: 0,
  deletions: 0,
  tool_calls: 0,
  tool_errors: 0,
  denials: 0,
  by_hour: Array(24).fill(0),
  usage: null,
};

function day(projects: number, model: string | null = null): Report {
  return {
    date: '2025-03-10',
    generated_at: 1,
    model,
    provider: 'claude',
    digest: {
      projects: Array.from({ length: projects }, (_, i) => ({
        name: `p${i}`,
        root: `/home/dev/p${i}`,
        sessions: [{ session: 's', title: null, branch: null, first_at: 0, last_at: 0 }],
        commits: [],
        metrics: { ...metrics, active_minutes: 30, sessions: 1 },
      })),
      metrics: { ...metrics, active_minutes: 30 * projects, sessions: projects, prompts: 4 },
    },
    summary: null,
    summary_error: null,
  };
}

describe('day report page', () => {
  it('a day without records shows only the header', () => {
    const html = renderToStaticMarkup(<DayReportView report={day(0)} busy={null} onGenerate={noop} />);
    expect(text(html)).toContain('이 날은 기록된 작업이 없습니다.');
    expect(html).not.toContain('data-generate');
    expect(html).not.toContain('data-export');
    expect(html).not.toContain('data-closing');
    expect(html).not.toContain('프로젝트별 요약');
  });

  it('a day with records and no summary: figures, hour strip, projects, a disabled export, the closing note', () => {
    const html = renderToStaticMarkup(<DayReportView report={day(2, 'sonnet')} busy={null} onGenerate={noop} />);
    const t = text(html);
    expect(t).toContain('아직 요약을 만들지 않았습니다.');
    expect(t).toContain('1시간|·|프로젝트 2|·|세션 2|·|요청 4|·|커밋 0');
    expect(html).toContain('시간대별 활동');
    expect(html).toContain('title="요약을 만든 뒤에 내보낼 수 있습니다"');
    // No summary, so no writer, though the report names a model.
    expect(t).toContain('작업 시간은 기록으로 계산한 추정치입니다.');
    expect(t).not.toContain('요약은 Claude Code(sonnet)가');
    expect(t).toContain('제목 없음');
  });

  it("a colleague's commit: its author, and the user's own lines beside the day's", () => {
    const r = day(1);
    const commit = { hash: 'a1', subject: 'mine', insertions: 32, deletions: 5, mine: true };
    const theirs = { hash: 'b2', subject: 'alpha: colleague change', insertions: 1, deletions: 1, mine: false, author: 'Kim' };
    const unmarked = { hash: 'c3', subject: 'old', insertions: 2, deletions: 0, author: 'Lee' };
    r.digest.projects[0].commits = [commit, theirs, unmarked];
    r.digest.metrics = { ...r.digest.metrics, commits: 3, my_commits: 2, insertions: 35, deletions: 6 };
    const t = text(renderToStaticMarkup(<DayReportView report={r} busy={null} onGenerate={noop} />));
    expect(t).toContain('커밋 3 · 내 커밋 2|·|+35 \u22126 (내 커밋 +34 \u22125)');
    expect(t).toContain('alpha: colleague change |+1 \u22121| · Kim');
    // A commit not marked as someone else's names no author.
    expect(t).not.toContain(' · Lee');
  });

  it('a session without a title is listed by its first request', () => {
    const r = day(3);
    r.digest.projects[0].sessions = [{ session: 's', title: null, branch: null, first_at: 0, last_at: 0, prompts: ['배포 스크립트 고쳐 줘'] }];
    r.digest.projects[1].sessions = [
      {
        session: 's',
        title: null,
        branch: null,
        first_at: 0,
        last_at: 0,
        turns: [
          { id: 't1', start: 0, end: 0, active_ms: 0, prompt: '(앞선 대화에 이어서)', tool_errors: 0, interrupted: false, denials: 0 },
          { id: 't2', start: 0, end: 0, active_ms: 0, prompt: '테스트 돌려 줘', tool_errors: 0, interrupted: false, denials: 0 },
        ],
      },
    ];
    const t = text(renderToStaticMarkup(<DayReportView report={r} busy={null} onGenerate={noop} />));
    expect(t).toContain(' 배포 스크립트 고쳐 줘');
    expect(t).toContain(' 테스트 돌려 줘');
    expect(t).toContain(' 제목 없음');
  });

  it('a failed remake keeps the earlier summary and says so', () => {
    const r = { ...day(1), summary: { headline: '어제 요약', projects: [] }, summary_error: '사용 한도' };
    const t = text(renderToStaticMarkup(<DayReportView report={r} busy={null} onGenerate={noop} />));
    expect(t).toContain('어제 요약');
    expect(t).toContain('다시 만들지 못해 이전 요약을 그대로 둡니다: 사용 한도');
  });
});

describe('generate button', () => {
  it('says no agent was found when neither is installed', () => {
    const env = { claude_bin: null, codex_bin: null, claude_data: false, codex_homes: [], hooks_installed: false, onboarded: true };
    const html = renderToStaticMarkup(
      <EnvironmentContext.Provider value={env}>
        <GenerateButton has={false} busy={null} onGenerate={noop} label="요약 만들기" />
      </EnvironmentContext.Provider>,
    );
    expect(text(html)).toBe('|요약을 쓸 에이전트를 찾지 못했습니다|');
    expect(html).toContain('Claude Code(claude)도 Codex(codex)도 찾지 못해');
  });
});

const line = (date: string, extra: Partial<DayLine> = {}): DayLine => ({ date, minutes: 60, commits: 2, ...extra });

function period(days: DayLine[], extra: Partial<PeriodReport> = {}): PeriodReport {
  return { week_start: '2025-03-10', generated_at: 1, days, summary: null, summary_error: null, model: 'sonnet', ...extra };
}

describe('week and month pages', () => {
  it('a week without days has the no-records title, zero totals and no actions', () => {
    const t = text(renderToStaticMarkup(<PeriodReportView report={period([])} busy={null} onGenerate={noop} onOpenDay={noop} />));
    expect(t).toContain('이 주는 기록된 작업이 없습니다.');
    expect(t).toContain('0분|·|기록된 날 0|·|프로젝트 0|·|커밋 0|');
    expect(t).not.toContain('만들기');
  });

  it('a month without days uses 은 after 달, and never draws the strip', () => {
    const html = renderToStaticMarkup(
      <PeriodReportView report={period([line('2025-03-10')])} busy={null} onGenerate={noop} onOpenDay={noop} span="month" />,
    );
    expect(text(html)).toContain('아직 월간 요약을 만들지 않았습니다.');
    expect(html).not.toContain('data-strip');
    const empty = text(renderToStaticMarkup(<PeriodReportView report={period([])} busy={null} onGenerate={noop} onOpenDay={noop} span="month" />));
    expect(empty).toContain('이 달은 기록된 작업이 없습니다.');
  });

  it('own commits count only when every day knows them', () => {
    expect(period_totals([line('a', { my_commits: 1 }), line('b', { my_commits: 2 })]).mine).toBe(3);
    expect(period_totals([line('a', { my_commits: 1 }), line('b')]).mine).toBeNull();
    expect(period_totals([line('a'), line('b')]).mine).toBeNull();
  });

  it('orders projects by minutes, equal ones in first-seen order, and skips a bad map', () => {
    const t = period_totals([
      line('a', { projects: { web: 30, api: 30 } }),
      line('b', { projects: { docs: 50, web: 5 } }),
      line('c', { projects: null }),
    ]);
    expect(t.projects).toEqual([
      ['docs', 50],
      ['web', 35],
      ['api', 30],
    ]);
  });

  it('the closing note needs a summary', () => {
    const summary = { headline: '한 주', projects: [] };
    const without = renderToStaticMarkup(<PeriodReportView report={period([line('2025-03-10')])} busy={null} onGenerate={noop} onOpenDay={noop} />);
    expect(without).not.toContain('data-closing');
    const withs = text(renderToStaticMarkup(<PeriodReportView report={period([line('2025-03-10')], { summary })} busy={null} onGenerate={noop} onOpenDay={noop} />));
    expect(withs).toContain('요약은 Claude Code(sonnet)가 날짜별 요약과 기록을 읽고 썼습니다.');
  });
});

describe('a month page\'s open items', () => {
  const item = (id: string, since: string, closed_on: string | null = null) => ({
    id,
    project: 'shop',
    text: id,
    kind: 'waiting',
    since,
    closed_on,
    closed_how: null,
  });
  const items = [item('dec', '2026-12-15'), item('nov', '2026-11-20'), item('nov-closed', '2026-11-02', '2026-11-03'), item('oct', '2026-10-31')];
  it.each([
    ['the current month lists every item still open', '2026-12', true, ['dec', 'nov', 'oct']],
    ['an earlier month lists its own items still open', '2026-11', false, ['nov']],
    ['a month without any lists none', '2026-09', false, []],
  ])('%s', (_, month, current, want) => {
    expect(month_open_items(items, month, current).map((i) => i.id)).toEqual(want);
  });
});
