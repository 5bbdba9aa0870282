// The update flow of the page: checking at start and once a day, the offer
// in a dialog, the install with a progress bar that never outruns the
// download, and the restart. The native updater does the network, the
// signature check and the swap; this only drives it.
import { create_store } from '../lib/store';

export type UpdateStatus = 'idle' | 'available' | 'working' | 'failed' | 'restarting';

export interface UpdateState {
  status: UpdateStatus;
  open: boolean;
  version: string | null;
  notes: string | null;
  progress: number | null;
  /** Why this copy cannot install the offer itself and where to get it; null when it can. */
  manual: string | null;
  /** What failed in the last install, as the native updater said it; null before a failure. */
  reason: string | null;
}

/** `not_updating`: this copy was built without an update address and never updates itself. */
export type CheckAnswer = 'found' | 'latest' | 'unreachable' | 'not_updating';

export interface FoundUpdate {
  version: string;
  notes: string | null;
  /** Set when the running copy cannot replace itself (see UpdateState.manual). */
  manual?: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** What the flow needs of the native side and of time. */
export interface UpdatePlugin {
  /** The offer, null when this version is the latest, or 'not_updating'. */
  check(): Promise<FoundUpdate | null | 'not_updating'>;
  download_and_install(on_event: (e: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
}

export interface Clock {
  now(): number;
  set_timeout(fn: () => void, ms: number): unknown;
  clear_timeout(handle: unknown): void;
  set_interval(fn: () => void, ms: number): unknown;
  clear_interval(handle: unknown): void;
}

export const CHECK_TIMEOUT_MS = 5000;
export const CHECK_INTERVAL_MS = 86_400_000;
export const MIN_WORKING_MS = 2500;
export const MIN_WORKING_EXTRA_MS = 100;
export const RELAUNCH_PAUSE_MS = 1200;
export const PROGRESS_TICK_MS = 50;

export const INITIAL_UPDATE_STATE: UpdateState = {
  status: 'idle',
  open: false,
  version: null,
  notes: null,
  progress: null,
  manual: null,
  reason: null,
};

export interface ReleaseNotes {
  items: string[];
  rest: string | null;
}

/** Bullet lines ("-", "•" or "*" and white space) become items; the rest one paragraph. */
export function parse_release_notes(notes: string | null): ReleaseNotes {
  const items: string[] = [];
  const rest: string[] = [];
  for (const raw of (notes ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^[-•*]\s+(.*)$/u.exec(line);
    if (m) items.push(m[1]);
    else rest.push(line);
  }
  return { items, rest: rest.length ? rest.join(' ') : null };
}

/** The native updater rejects with its text; anything else says nothing useful. */
function failure_text(e: unknown): string | null {
  if (typeof e === 'string') return e.trim() || null;
  if (e instanceof Error) return e.message.trim() || null;
  return null;
}

const real_clock: Clock = {
  now: () => Date.now(),
  set_timeout: (fn, ms) => setTimeout(fn, ms),
  clear_timeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  set_interval: (fn, ms) => setInterval(fn, ms),
  clear_interval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export function create_update_flow(plugin: () => UpdatePlugin, clock: Clock = real_clock) {
  const store = create_store<UpdateState>(INITIAL_UPDATE_STATE);
  let found: FoundUpdate | null = null;
  const patch = (p: Partial<UpdateState>) => store.set((s) => ({ ...s, ...p }));
  const sleep = (ms: number) => new Promise<void>((resolve) => clock.set_timeout(resolve, ms));

  async function check_for_update(): Promise<CheckAnswer> {
    const { status } = store.get();
    if (status === 'working' || status === 'restarting') return 'found';
    let timer: unknown;
    const timeout = new Promise<'timeout'>((resolve) => {
      timer = clock.set_timeout(() => resolve('timeout'), CHECK_TIMEOUT_MS);
    });
    let answer: FoundUpdate | null | 'not_updating' | 'timeout';
    try {
      answer = await Promise.race([plugin().check(), timeout]);
    } catch {
      return 'unreachable';
    } finally {
      clock.clear_timeout(timer);
    }
    if (answer === 'timeout') return 'unreachable';
    if (answer === 'not_updating') return 'not_updating';
    if (!answer) return 'latest';
    found = answer;
    const notes = answer.notes?.trim() || null;
    const manual = answer.manual || null;
    patch({ status: 'available', open: true, version: answer.version, notes, progress: null, manual, reason: null });
    return 'found';
  }

  function start_update_checks(): () => void {
    const tick = () => {
      if (store.get().status === 'idle') void check_for_update();
    };
    tick();
    const handle = clock.set_interval(tick, CHECK_INTERVAL_MS);
    return () => clock.clear_interval(handle);
  }

  async function install_update(): Promise<void> {
    if (store.get().status !== 'available' || !found || found.manual) return;
    patch({ status: 'working', progress: 0, open: true });
    const started = clock.now();
    let fraction = 0;
    let total: number | null = null;
    let received = 0;
    const ticker = clock.set_interval(() => {
      patch({ progress: Math.min(fraction, (clock.now() - started) / MIN_WORKING_MS) });
    }, PROGRESS_TICK_MS);
    try {
      await plugin().download_and_install((e) => {
        if (e.event === 'Started') total = e.data.contentLength ?? null;
        else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          if (total !== null && total > 0) fraction = Math.min(1, received / total);
        }
      });
    } catch (e) {
      clock.clear_interval(ticker);
      patch({ status: 'failed', progress: null, open: true, reason: failure_text(e) });
      return;
    }
    fraction = 1;
    const left = Math.max(MIN_WORKING_EXTRA_MS, started + MIN_WORKING_MS + MIN_WORKING_EXTRA_MS - clock.now());
    await sleep(left);
    clock.clear_interval(ticker);
    patch({ status: 'restarting', progress: 1 });
    await sleep(RELAUNCH_PAUSE_MS);
    try {
      await plugin().restart();
    } catch {
      patch({ status: 'idle', open: false });
    }
  }

  return {
    store,
    check_for_update,
    start_update_checks,
    install_update,
    open_update_dialog: () => {
      if (store.get().status !== 'idle') patch({ open: true });
    },
    close_update_dialog: () => patch({ open: false }),
  };
}
