// Long commands (reports, suggestions) run as jobs that outlive the screen
// that started them. At most one job runs per key: a second start joins it.
import { create_store, use_store } from '../lib/store';
import { error_text } from '../bridge/transport';

export interface Job {
  key: string;
  label: string;
  startedAt: number;
  promise: Promise<unknown>;
}

export type JobEndListener = (job: Job, ok: boolean, error: string | null) => void;

/** A report that came back with a non-empty summary_error did not get made. */
export function result_error(result: unknown): string | null {
  if (result && typeof result === 'object' && 'summary_error' in result) {
    const e = (result as { summary_error: unknown }).summary_error;
    if (typeof e === 'string' && e !== '') return e;
  }
  return null;
}

export function create_job_store(now: () => number = Date.now) {
  const store = create_store<readonly Job[]>([]);
  const end_listeners = new Set<JobEndListener>();

  const finish = (job: Job, ok: boolean, error: string | null) => {
    store.set((jobs) => jobs.filter((j) => j !== job));
    for (const l of [...end_listeners]) l(job, ok, error);
  };

  function start_job(key: string, label: string, run: () => Promise<unknown>): Job {
    const running = store.get().find((j) => j.key === key);
    if (running) return running;
    let promise: Promise<unknown>;
    try {
      promise = run();
    } catch (e) {
      promise = Promise.reject(e);
    }
    const job: Job = { key, label, startedAt: now(), promise };
    store.set((jobs) => [...jobs, job]);
    // This handler also keeps a rejection nobody awaits from being reported.
    promise.then(
      (result) => {
        const e = result_error(result);
        finish(job, e === null, e);
      },
      (e: unknown) => finish(job, false, error_text(e)),
    );
    return job;
  }

  function on_job_end(listener: JobEndListener): () => void {
    end_listeners.add(listener);
    return () => {
      end_listeners.delete(listener);
    };
  }

  return { store, start_job, on_job_end, running: () => store.get() };
}

const page = create_job_store();

export const job_store = page.store;
export const start_job = page.start_job;
export const on_job_end = page.on_job_end;
export const running_jobs = page.running;
export const use_jobs = (): readonly Job[] => use_store(page.store);
export const use_job = (key: string): Job | undefined => use_jobs().find((j) => j.key === key);
