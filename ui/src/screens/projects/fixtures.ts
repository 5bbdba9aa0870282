// Typed builders of project, health and suggestion answers for the tests.
import type { Evidence, KindStat, ProjectHealth, ProjectRow, SuggestionView } from '../../bridge/types';

export function row(root: string, over: Partial<ProjectRow> = {}): ProjectRow {
  return {
    name: root.split('/').pop() || '프로젝트 모름',
    root,
    days: 3,
    minutes: 120,
    commits: 4,
    first_date: '2025-03-01',
    last_date: '2025-03-09',
    latest_summary: null,
    ...over,
  };
}

export function health(root: string, over: Partial<ProjectHealth> = {}): ProjectHealth {
  return {
    root,
    name: root === '' ? '프로젝트 모름' : (root.split('/').pop() ?? root),
    days: 2,
    active_minutes: 60,
    blocked_minutes: 15,
    kinds: [],
    repeated_errors: [],
    interrupted: 0,
    denials: 0,
    open_issues: [],
    checks: [],
    previous: null,
    session_attributed_days: 0,
    issues_tracked_since: null,
    ...over,
  };
}

export const evidence = (date: string, label: string): Evidence => ({ date, turns: ['t1'], label });

export function kind(k: string, label: string, entries: Evidence[], blockers = entries.length): KindStat {
  return { kind: k, label, blockers, minutes: 10, unresolved_that_day: 0, days: 1, evidence: entries };
}

export function suggestion(id: string, over: Partial<SuggestionView> = {}): SuggestionView {
  return {
    id,
    created: '2025-03-08',
    scope: 'common',
    title: `제안 ${id}`,
    why: '같은 테스트가 여러 날 실패했습니다.',
    action: 'claude_md',
    text: 'Run `npm test -- --run` before you commit.',
    target: 'kind:test_fail',
    evidence: ['2025-03-05'],
    status: 'new',
    applied_on: null,
    baseline: { items: 4, days: 3 },
    target_label: '테스트 실패',
    effect: null,
    ...over,
  };
}
