// Reports saved behind the page's back: the scheduler makes and saves a
// period's report while a screen may already show that period without it.
// Each save is one entry: the period's job key ("day:<date>", "week:<Monday>",
// "month:<YYYY-MM>"), or null when the native side did not say which.
import { create_store, use_store } from '../lib/store';

export interface ReportSave {
  /** Counts the saves, so every save is a change even for the same key. */
  n: number;
  key: string | null;
}

export const report_saves = create_store<ReportSave>({ n: 0, key: null });

export function report_saved(key: string | null): void {
  report_saves.set((s) => ({ n: s.n + 1, key }));
}

/** The number of saves so far: a dependency that changes with each one. */
export const use_report_saves = (): number => use_store(report_saves).n;

/** The job key an `auto-summary-done` payload names, or null. */
export function saved_report_key(payload: unknown): string | null {
  if (!payload || typeof payload !== 'object') return null;
  const { kind, key } = payload as { kind?: unknown; key?: unknown };
  if (typeof key !== 'string' || (kind !== 'day' && kind !== 'week' && kind !== 'month')) return null;
  return `${kind}:${key}`;
}
