import { describe, expect, it } from 'vitest';
import type { ReportMode } from '../../bridge/types';
import { create_job_store } from '../../stores/jobs';
import type { LoaderJobs, LoaderState } from './loader';
import { create_focus_gate, create_report_loader } from './loader';
import { deferred, flush } from '../../test/async';

type R = { generated_at: number; tag: string; summary_error?: string | null };

function page_jobs(): LoaderJobs {
  const s = create_job_store(() => 1000);
  return { running: s.running, subscribe: (l) => s.store.subscribe(l), start: s.start_job };
}

function setup(jobs = page_jobs()) {
  const calls: { mode: ReportMode; d: ReturnType<typeof deferred<R>> }[] = [];
  const states: LoaderState<R>[] = [];
  const loader = create_report_loader<R>(
    'day:2025-03-10',
    '3월 10일 (월) 요약',
    (mode) => {
      const d = deferred<R>();
      calls.push({ mode, d });
      return d.promise;
    },
    jobs,
    (s) => states.push(s),
  );
  return { loader, calls, states, jobs };
}

describe('report loader', () => {
  it('reads the records first and shows them', async () => {
    const { loader, calls } = setup();
    expect(calls.map((c) => c.mode)).toEqual(['records']);
    expect(loader.get()).toEqual({ report: null, error: null });
    calls[0].d.resolve({ generated_at: 5, tag: 'rec' });
    await flush();
    expect(loader.get().report?.tag).toBe('rec');
  });

  it('keeps a newer report when the records answer late', async () => {
    const { loader, calls } = setup();
    loader.generate(false);
    expect(calls.map((c) => c.mode)).toEqual(['records', 'generate']);
    calls[1].d.resolve({ generated_at: 20, tag: 'made' });
    await flush();
    calls[0].d.resolve({ generated_at: 10, tag: 'rec' });
    await flush();
    expect(loader.get().report?.tag).toBe('made');
    // An equal stamp replaces (a re-read of the same file).
    loader.refetch();
    calls[2].d.resolve({ generated_at: 20, tag: 'again' });
    await flush();
    expect(loader.get().report?.tag).toBe('again');
  });

  // The scheduler saved this period's report while it was shown without
  // one: it is read at once; a save of another period reads nothing, one
  // that names no period reads too; nothing after the loader is gone.
  it('reads again when a report of its period is saved', async () => {
    const saved = new Set<(key: string | null) => void>();
    const save = (key: string | null) => [...saved].forEach((l) => l(key));
    const jobs: LoaderJobs = {
      ...page_jobs(),
      on_saved: (l) => (saved.add(l), () => saved.delete(l)),
    };
    const { loader, calls } = setup(jobs);
    calls[0].d.resolve({ generated_at: 5, tag: 'no summary' });
    await flush();
    save('day:2025-03-09');
    save('week:2025-03-10');
    expect(calls.length).toBe(1);
    save('day:2025-03-10');
    expect(calls.map((c) => c.mode)).toEqual(['records', 'records']);
    calls[1].d.resolve({ generated_at: 9, tag: 'made by the scheduler' });
    await flush();
    expect(loader.get().report?.tag).toBe('made by the scheduler');
    save(null);
    expect(calls.length).toBe(3);
    loader.dispose();
    expect(saved.size).toBe(0);
  });

  // A run of the period the page did not start (the scheduler's): when it
  // ends, what it stored is read; a run of another period reads nothing.
  it('reads again when a run of its period that it did not start ends', async () => {
    let runs: string[] = ['day:2025-03-10', 'week:2025-03-10'];
    const listeners = new Set<() => void>();
    const change = (next: string[]) => {
      runs = next;
      [...listeners].forEach((l) => l());
    };
    const jobs: LoaderJobs = {
      ...page_jobs(),
      outside_run: (key) => (runs.includes(key) ? 1 : null),
      on_outside_runs: (l) => (listeners.add(l), () => listeners.delete(l)),
    };
    const { loader, calls } = setup(jobs);
    change(['day:2025-03-10']);
    expect(calls.length).toBe(1);
    change([]);
    expect(calls.map((c) => c.mode)).toEqual(['records', 'records']);
    change([]);
    expect(calls.length).toBe(2);
    loader.dispose();
    expect(listeners.size).toBe(0);
  });

  it('adopts a job that was already running when it was made, and its failure', async () => {
    const jobs = page_jobs();
    const d = deferred<R>();
    jobs.start('day:2025-03-10', 'x', () => d.promise);
    const { loader, calls } = setup(jobs);
    calls[0].d.resolve({ generated_at: 1, tag: 'rec' });
    await flush();
    d.resolve({ generated_at: 2, tag: 'job' });
    await flush();
    expect(loader.get().report?.tag).toBe('job');

    const e = deferred<R>();
    jobs.start('day:2025-03-10', 'x', () => e.promise);
    e.reject('Claude Code를 찾지 못했습니다');
    await flush();
    expect(loader.get().error).toBe('Claude Code를 찾지 못했습니다');
  });

  // The failed make answered the stored report with its failure; the
  // re-reads of the same report keep it, a newer report or the next make
  // does not.
  it('keeps a make\'s failure on the report it answered until the next make', async () => {
    const { loader, calls } = setup();
    calls[0].d.resolve({ generated_at: 1, tag: 'rec' });
    await flush();
    loader.generate(true);
    calls[1].d.resolve({ generated_at: 5, tag: 'kept', summary_error: 'failed' });
    await flush();
    loader.refetch();
    calls[2].d.resolve({ generated_at: 5, tag: 'kept' });
    await flush();
    expect(loader.get().report).toEqual({ generated_at: 5, tag: 'kept', summary_error: 'failed' });
    loader.refetch();
    calls[3].d.resolve({ generated_at: 6, tag: 'scheduled' });
    await flush();
    expect(loader.get().report).toEqual({ generated_at: 6, tag: 'scheduled' });

    loader.generate(true);
    calls[4].d.resolve({ generated_at: 7, tag: 'kept', summary_error: 'failed' });
    await flush();
    loader.generate(true);
    calls[5].d.resolve({ generated_at: 7, tag: 'kept' });
    await flush();
    expect(loader.get().report).toEqual({ generated_at: 7, tag: 'kept' });
  });

  it('joins a running job instead of starting a second, and refresh asks for refresh', async () => {
    const { loader, calls, jobs } = setup();
    loader.generate(true);
    loader.generate(true);
    expect(calls.map((c) => c.mode)).toEqual(['records', 'refresh']);
    expect(jobs.running()).toHaveLength(1);
  });

  it('ignores failed re-reads, but a failed first read shows its text', async () => {
    const { loader, calls } = setup();
    calls[0].d.reject('날짜 형식은 YYYY-MM-DD입니다');
    await flush();
    expect(loader.get().error).toBe('날짜 형식은 YYYY-MM-DD입니다');
    const second = setup();
    second.calls[0].d.resolve({ generated_at: 1, tag: 'rec' });
    await flush();
    second.loader.refetch();
    second.calls[1].d.reject('gone');
    await flush();
    expect(second.loader.get()).toEqual({ report: { generated_at: 1, tag: 'rec' }, error: null });
  });

  it('drops answers that come after it was disposed', async () => {
    const { loader, calls, states } = setup();
    loader.dispose();
    calls[0].d.resolve({ generated_at: 1, tag: 'rec' });
    await flush();
    expect(states).toEqual([]);
  });
});

describe('focus gate', () => {
  it('ignores focus within 10 s of the last read and reads once after', () => {
    let now = 0;
    const gate = create_focus_gate(() => now);
    now = 9_999;
    expect(gate()).toBe(false);
    now = 10_000;
    expect(gate()).toBe(true);
    now = 15_000;
    expect(gate()).toBe(false);
    now = 20_000;
    expect(gate()).toBe(true);
  });
});
