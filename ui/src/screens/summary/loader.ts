// Loading one period's report: the recorded report first, then whatever a
// running job for the same period answers. A late or older answer never
// replaces a newer report (compared by `generated_at`). Jobs live in the job
// store, not here, so a loader made again finds a running job and adopts it.
// A report the scheduler saved for the same period is read as it lands.
// A make that failed while the stored report stayed answers that report with
// its failure; the file holds no failure, so every later read of the same
// report shows the failure the make answered, until the next make or until
// the page leaves the period.
import { useEffect, useRef, useState } from 'react';
import { error_text } from '../../bridge/transport';
import type { ReportMode } from '../../bridge/types';
import type { Job } from '../../stores/jobs';
import { job_store, start_job } from '../../stores/jobs';
import { report_run_started, report_runs } from '../../stores/reportRuns';
import { report_saves } from '../../stores/reportSaves';

export interface LoaderState<R> {
  report: R | null;
  error: string | null;
}

export interface LoaderJobs {
  running(): readonly Job[];
  subscribe(listener: () => void): () => void;
  start(key: string, label: string, run: () => Promise<unknown>): Job;
  /** Reports saved outside the page's jobs: the job key of each, or null for any. */
  on_saved?(listener: (key: string | null) => void): () => void;
  /** When a run of `key` that the page did not start began, or null when none is under way. */
  outside_run?(key: string): number | null;
  on_outside_runs?(listener: () => void): () => void;
}

export const page_jobs: LoaderJobs = {
  running: () => job_store.get(),
  subscribe: (l) => job_store.subscribe(l),
  start: start_job,
  on_saved: (l) => report_saves.subscribe(() => l(report_saves.get().key)),
  outside_run: (key) => report_run_started(report_runs.get(), key),
  on_outside_runs: (l) => report_runs.subscribe(l),
};

type Stamped = { generated_at?: number | null; summary_error?: string | null };

export function create_report_loader<R extends Stamped>(
  key: string,
  label: string,
  fetch: (mode: ReportMode) => Promise<R>,
  jobs: LoaderJobs,
  on_change: (s: LoaderState<R>) => void,
) {
  let state: LoaderState<R> = { report: null, error: null };
  let alive = true;
  const watched = new Set<Job>();
  // The failure of the latest make and the stamp of the report it answered.
  let failed: { error: string; at: number } | null = null;

  const set = (next: Partial<LoaderState<R>>) => {
    state = { ...state, ...next };
    on_change(state);
  };

  const offer = (r: R) => {
    if (!alive) return;
    const at = r.generated_at ?? 0;
    if (failed && at > failed.at) failed = null;
    if (failed && !r.summary_error) r = { ...r, summary_error: failed.error };
    const shown = state.report;
    if (shown === null || at >= (shown.generated_at ?? 0)) set({ report: r });
  };

  const made = (r: R) => {
    if (alive && r.summary_error) failed = { error: r.summary_error, at: r.generated_at ?? 0 };
    offer(r);
  };

  const watch_jobs = () => {
    for (const job of jobs.running()) {
      if (job.key !== key || watched.has(job)) continue;
      watched.add(job);
      job.promise.then(
        (r) => made(r as R),
        (e: unknown) => {
          if (alive) set({ error: error_text(e) });
        },
      );
    }
  };

  fetch('records').then(offer, (e: unknown) => {
    if (alive) set({ error: error_text(e) });
  });
  const off = jobs.subscribe(watch_jobs);
  watch_jobs();
  const refetch = () => {
    fetch('records').then(offer, () => undefined);
  };
  // The newer `generated_at` of the saved report lets it replace what shows.
  const off_saved = jobs.on_saved?.((saved) => {
    if (alive && (saved === null || saved === key)) refetch();
  });
  // A run the page did not start that ended has stored its report.
  let outside = jobs.outside_run?.(key) ?? null;
  const off_outside = jobs.on_outside_runs?.(() => {
    const now = jobs.outside_run?.(key) ?? null;
    const ended = outside !== null && now === null;
    outside = now;
    if (alive && ended) refetch();
  });

  return {
    get: () => state,
    /** Another look at the records; failures are ignored. */
    refetch,
    generate(refresh: boolean) {
      failed = null;
      if (alive) set({ error: null });
      jobs.start(key, label, () => fetch(refresh ? 'refresh' : 'generate'));
    },
    dispose() {
      alive = false;
      off();
      off_saved?.();
      off_outside?.();
    },
  };
}

export const FOCUS_QUIET_MS = 10_000;

/** Whether a window focus should re-read: not within 10 s of the last time. */
export function create_focus_gate(now: () => number = Date.now) {
  let last = now();
  return () => {
    const t = now();
    if (t - last < FOCUS_QUIET_MS) return false;
    last = t;
    return true;
  };
}

/** Calls the latest `callback` on window focus, at most once per 10 s. */
export function use_refetch_on_focus(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    const gate = create_focus_gate();
    const on_focus = () => {
      if (gate()) latest.current();
    };
    window.addEventListener('focus', on_focus);
    return () => window.removeEventListener('focus', on_focus);
  }, []);
}

export interface LoaderView<R> extends LoaderState<R> {
  busy: number | null;
  generate(refresh: boolean): void;
}

export function use_report_loader<R extends Stamped>(
  key: string,
  label: string,
  fetch: (mode: ReportMode) => Promise<R>,
  jobs: LoaderJobs = page_jobs,
): LoaderView<R> {
  const [state, set_state] = useState<LoaderState<R>>({ report: null, error: null });
  const [busy, set_busy] = useState<number | null>(null);
  const loader = useRef<ReturnType<typeof create_report_loader<R>> | null>(null);
  const fetch_ref = useRef(fetch);
  fetch_ref.current = fetch;

  useEffect(() => {
    set_state({ report: null, error: null });
    const l = create_report_loader<R>(key, label, (m) => fetch_ref.current(m), jobs, set_state);
    loader.current = l;
    // The page's own job, or else a run of the same period it did not
    // start: either way the screen shows the run under way.
    const read_busy = () =>
      set_busy(jobs.running().find((j) => j.key === key)?.startedAt ?? jobs.outside_run?.(key) ?? null);
    read_busy();
    const off = jobs.subscribe(read_busy);
    const off_outside = jobs.on_outside_runs?.(read_busy);
    return () => {
      off();
      off_outside?.();
      l.dispose();
    };
    // The label follows the key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, jobs]);

  use_refetch_on_focus(() => loader.current?.refetch());

  return {
    ...state,
    busy,
    generate: (refresh: boolean) => loader.current?.generate(refresh),
  };
}
