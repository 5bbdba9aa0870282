// What the projects screen and its health and suggestion sections compute:
// the merged row list, the 30 chart days, the texts of effects and runs.
import type { Evidence, ProjectHealth, ProjectRow, SuggestionRun, SuggestionView } from '../../bridge/types';
import { commit_count_text, to_date_key } from '../../lib/format';

export const CHART_DAYS = 30;
export const COPIED_MS = 1200;

export const ACTION_LABELS: Record<string, string> = {
  claude_md: 'CLAUDE.md에 추가',
  hook: 'Claude Code 훅 설정',
  permission: '권한 목록',
  habit: '요청할 때',
};

export const JOB_BACKFILL = { key: 'backfill', label: '지난 30일 기록 모으기' } as const;
export const JOB_CLASSIFY = { key: 'classify-blockers', label: '막힘 유형 붙이기' } as const;
export const JOB_SUGGESTIONS = { key: 'suggestions', label: '제안 만들기' } as const;

/** Project rows, then health records of roots no row has, longest work first. */
export function merge_health_rows(rows: readonly ProjectRow[], health: readonly ProjectHealth[]): ProjectRow[] {
  const roots = new Set(rows.map((r) => r.root));
  const extra = health
    .filter((h) => !roots.has(h.root))
    // Array.prototype.sort is stable, so equal minutes keep the answer's order.
    .sort((a, b) => b.active_minutes - a.active_minutes)
    .map((h) => ({
      name: h.name,
      root: h.root,
      days: h.days,
      minutes: h.active_minutes,
      commits: 0,
      first_date: '',
      last_date: '',
      latest_summary: null,
    }));
  return [...rows, ...extra];
}

/** Width in percent of a row's work-time bar. */
export function row_bar_percent(minutes: number, rows: readonly Pick<ProjectRow, 'minutes'>[]): number {
  const max = Math.max(1, ...rows.map((r) => r.minutes));
  return Math.max(2, (minutes / max) * 100);
}

export function project_row_meta(row: ProjectRow, checks: number, new_suggestions: number, duration: string): string {
  let text = `${duration} · ${row.days}일`;
  if (row.last_date) text += ` · ${commit_count_text(row.commits, row.my_commits)}`;
  if (checks > 0) text += ` · 점검 ${checks}`;
  if (new_suggestions > 0) text += ` · 제안 ${new_suggestions}`;
  return text;
}

export function backfill_message(n: number): string {
  return n > 0 ? `${n}일 추가` : '더 모을 날이 없습니다';
}

/** The 30 local dates that end today, oldest first. */
export function last_30_days(now: Date = new Date()): string[] {
  return Array.from({ length: CHART_DAYS }, (_, i) => {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (CHART_DAYS - 1 - i));
    return to_date_key(d);
  });
}

export const month_day = (date: string): string => date.slice(5);

/** The labels of one kind's evidence on each day, in evidence order. */
export function labels_by_day(evidence: readonly Evidence[]): Map<string, string[]> {
  const map = new Map<string, string[]>();
  for (const e of evidence) {
    const list = map.get(e.date);
    if (list) list.push(e.label);
    else map.set(e.date, [e.label]);
  }
  return map;
}

/** The entry with the latest date; the first of several on that date. */
export function latest_evidence(evidence: readonly Evidence[]): Evidence | null {
  let best: Evidence | null = null;
  for (const e of evidence) if (!best || e.date > best.date) best = e;
  return best;
}

export type CellEdge = 'start' | 'middle' | 'end';

export function cell_edge(index: number): CellEdge {
  if (index < 4) return 'start';
  if (index > CHART_DAYS - 5) return 'end';
  return 'middle';
}

export function count_unit(target: string): string {
  return target.startsWith('command:') ? '번' : '건';
}

export function has_hangul(text: string): boolean {
  return /[\uAC00-\uD7A3]/.test(text);
}

export function effect_text(s: Pick<SuggestionView, 'effect' | 'target' | 'target_label'>): string | null {
  const e = s.effect;
  if (!e) return null;
  const unit = count_unit(s.target);
  switch (e.state) {
    case 'early':
      return `적용 ${e.days}일째 · 판단하기엔 이른 시점`;
    case 'no_records':
      return `적용 ${e.days}일째 · 적용한 뒤 기록이 없음`;
    case 'uncomparable':
      return `적용 ${e.days}일째 · 앞뒤 기록을 다른 방식으로 세서 비교하지 않음`;
    default:
      return `적용 후 ${e.days}일: ${s.target_label} ${e.after.items}${unit} (적용 전 ${e.days}일 ${e.before.items}${unit})`;
  }
}

/**
 * What a run made. With `listed`, from where one section stands: `here` of
 * the added suggestions are its own, the rest went to the other sections
 * (the projects' when the section is the common one, else the other
 * projects' and the common one).
 */
export function suggestion_result_text(run: SuggestionRun, listed?: { here: number; common: boolean }): string {
  if (run.added === 0 && run.dropped > 0) return `근거가 맞지 않아 버린 제안 ${run.dropped}개`;
  if (run.added === 0) return '새 제안이 없습니다';
  const dropped = run.dropped > 0 ? ` · 버린 것 ${run.dropped}개` : '';
  if (!listed) return `제안 ${run.added}개${dropped}`;
  const here = Math.min(listed.here, run.added);
  const elsewhere = run.added - here;
  const parts = [here > 0 ? `제안 ${here}개` : '여기엔 새 제안 없음'];
  if (elsewhere > 0) parts.push(`${listed.common ? '프로젝트별 제안' : '다른 프로젝트·공통 제안'} ${elsewhere}개`);
  return parts.join(' · ') + dropped;
}

export function split_suggestions(items: readonly SuggestionView[], scope: string) {
  const rows = items.filter((s) => s.scope === scope);
  return {
    rows,
    fresh: rows.filter((s) => s.status === 'new'),
    applied: rows.filter((s) => s.status === 'applied'),
    dismissed: rows.filter((s) => s.status === 'dismissed'),
  };
}

/** The footer of a suggestion: what it is, what it aims at and its baseline. */
export function suggestion_footer(s: SuggestionView, created_label: string): string {
  const action = ACTION_LABELS[s.action] ?? s.action;
  return `${action} · 줄이려는 것: ${s.target_label} (${created_label} 기준 30일 ${s.baseline.items}${count_unit(s.target)})`;
}

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

/** Copies as plain text; false without a clipboard or when the copy fails. */
export async function copy_text(text: string, clipboard: ClipboardLike | null | undefined): Promise<boolean> {
  if (!clipboard || typeof clipboard.writeText !== 'function') return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
