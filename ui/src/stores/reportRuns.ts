// Report runs under way on the native side, whoever started them: the
// scheduler's run of the day shows on an open day screen as its own press
// would ("요약 만드는 중"), and the press waits for it rather than paying
// for a second run. Filled from the command `running_reports` and kept by
// the event `report-runs`, which carries the whole list at each start and
// end.
import { create_store, use_store } from '../lib/store';

export interface ReportRun {
  /** The period's job key: "day:<date>", "week:<Monday>", "month:<YYYY-MM>". */
  key: string;
  startedAt: number;
}

export const report_runs = create_store<readonly ReportRun[]>([]);

/** The runs a `running_reports` answer or a `report-runs` payload names; anything else names none. */
export function parse_report_runs(payload: unknown): ReportRun[] {
  if (!Array.isArray(payload)) return [];
  const out: ReportRun[] = [];
  for (const r of payload) {
    if (!r || typeof r !== 'object') continue;
    const { kind, key, started_ms } = r as { kind?: unknown; key?: unknown; started_ms?: unknown };
    if (typeof key !== 'string' || (kind !== 'day' && kind !== 'week' && kind !== 'month')) continue;
    out.push({ key: `${kind}:${key}`, startedAt: typeof started_ms === 'number' ? started_ms : Date.now() });
  }
  return out;
}

export function set_report_runs(payload: unknown): void {
  report_runs.set(() => parse_report_runs(payload));
}

/** When the native run of `key` started, or null when none is under way. */
export function report_run_started(runs: readonly ReportRun[], key: string): number | null {
  return runs.find((r) => r.key === key)?.startedAt ?? null;
}

export const use_report_runs = (): readonly ReportRun[] => use_store(report_runs);
