// What the main window starts once when it mounts, in order, apart from
// React so the order and the reactions can be checked with fakes.
import type { EnvironmentInfo, Today } from '../bridge/types';
import type { NativeEvent } from '../bridge/native';
import type { OpenReport, Screen } from '../stores/jobEnds';
import type { UpdateState } from '../update/update';
import { always_visible } from '../lib/visibility';
import { set_report_runs } from '../stores/reportRuns';
import { report_saved, saved_report_key } from '../stores/reportSaves';
import type { PageVisibility } from '../lib/visibility';

export const WAITING_POLL_MS = 3000;

export const SCREEN_KEYS: ReadonlyArray<readonly [string, Screen]> = [
  ['1', 'summary'],
  ['2', 'status'],
  ['3', 'usage'],
  ['4', 'projects'],
  [',', 'settings'],
];

/** The screen a `navigate` payload leads to; "today" also clears the open report. */
export function navigate_target(payload: unknown): { screen: Screen; clear_report: boolean } {
  switch (payload) {
    case 'now':
    case 'status':
      return { screen: 'status', clear_report: false };
    case 'today':
      return { screen: 'summary', clear_report: true };
    case 'usage':
    case 'projects':
    case 'settings':
      return { screen: payload, clear_report: false };
    default:
      return { screen: 'summary', clear_report: false };
  }
}

/** The report an `open-report` payload opens; a month's key is its first day. */
export function open_report_target(payload: unknown): OpenReport | null {
  if (!payload || typeof payload !== 'object') return null;
  const { kind, key } = payload as { kind?: unknown; key?: unknown };
  if (typeof key !== 'string' || (kind !== 'day' && kind !== 'week' && kind !== 'month')) return null;
  return { kind, date: kind === 'month' ? `${key}-01` : key };
}

export interface ShortcutKey {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/**
 * The screen a shortcut opens: Ctrl held, neither
 * Shift nor Alt.
 */
export function shortcut_screen(e: ShortcutKey): Screen | null {
  if (!e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return null;
  return SCREEN_KEYS.find(([k]) => k === e.key)?.[1] ?? null;
}

/**
 * What stands on the right of a sidebar item. The count's short form is the
 * corner badge of the icon-only sidebar, which has room for two characters:
 * "9+" past 9, as on the tray icon.
 */
export type SidebarAside = { kind: 'busy' } | { kind: 'count'; count: number; short: string } | { kind: 'shortcut' };

export function sidebar_aside(item: Screen, busy: boolean, waiting: number): SidebarAside {
  if (busy) return { kind: 'busy' };
  if (item === 'status' && waiting > 0) return { kind: 'count', count: waiting, short: waiting > 9 ? '9+' : String(waiting) };
  return { kind: 'shortcut' };
}

export interface SidebarUpdateEntry {
  label: string;
  version: string;
}

/**
 * The sidebar's way back to an update the user put aside: only while the
 * flow is under way and its dialog is closed, since the open dialog already
 * says everything.
 */
export function sidebar_update_entry(state: Pick<UpdateState, 'status' | 'open' | 'version'>): SidebarUpdateEntry | null {
  if (state.status === 'idle' || state.open) return null;
  return { label: state.status === 'failed' ? '업데이트 실패' : '업데이트', version: `v${state.version ?? ''}` };
}

type Listen = <T>(name: string, handler: (e: NativeEvent<T>) => void) => Promise<() => void>;

interface KeyTarget {
  addEventListener(type: 'keydown', fn: (e: KeyboardEvent) => void): void;
  removeEventListener(type: 'keydown', fn: (e: KeyboardEvent) => void): void;
}

export interface MainWindowDeps {
  start_update_checks?: () => () => void;
  start_job_ends: () => () => void;
  app_version: () => Promise<string>;
  track: (event: string, properties?: Record<string, unknown>) => void;
  listen: Listen;
  environment: () => Promise<EnvironmentInfo>;
  today: () => Promise<Today>;
  waiting: () => Promise<number>;
  key_target: KeyTarget;
  set_interval?: (fn: () => void, ms: number) => unknown;
  clear_interval?: (t: unknown) => void;
  /** The waiting count rests while the window is hidden and is read when it shows. */
  visibility?: PageVisibility;
  // What the view does with the answers and events.
  set_environment: (env: EnvironmentInfo) => void;
  set_today: (t: Today) => void;
  set_waiting: (n: number) => void;
  set_open_report: (r: OpenReport | null) => void;
  go_to: (s: Screen) => void;
  /** A scheduled report was saved; the page's store of saves by default. */
  report_saved?: (key: string | null) => void;
  /** The native side's report runs under way, read once at start (`running_reports`). */
  running_reports?: () => Promise<unknown>;
  /** The runs under way as answered or sent; the page's store of runs by default. */
  set_report_runs?: (payload: unknown) => void;
}

export function start_main_window(d: MainWindowDeps): () => void {
  const every = d.set_interval ?? ((fn, ms) => setInterval(fn, ms));
  const clear = d.clear_interval ?? ((t) => clearInterval(t as ReturnType<typeof setInterval>));
  let alive = true;
  const live = <T>(fn: (v: T) => void) => (v: T) => {
    if (alive) fn(v);
  };

  const off_updates = d.start_update_checks?.() ?? (() => undefined);
  const off_jobs = d.start_job_ends();

  d.app_version().then(
    (version) => d.track('app_opened', { version }),
    () => undefined,
  );
  const saved = d.report_saved ?? report_saved;
  const runs_seen = d.set_report_runs ?? set_report_runs;
  const subs = [
    d.listen<{ ok?: boolean; duration_ms?: number; kind?: unknown } | null>('auto-summary-done', (e) => {
      // Saved with or without a summary: either way an open screen of the
      // period shows what is stored now.
      const key = saved_report_key(e.payload);
      saved(key);
      d.track('summary_created', {
        kind: key === null ? 'day' : key.slice(0, key.indexOf(':')),
        auto: true,
        ok: e.payload?.ok ?? false,
        duration_ms: e.payload?.duration_ms ?? 0,
      });
    }),
    // Runs the page did not start (the scheduler's): an open screen of the
    // period shows the run under way and makes no second one.
    d.listen<unknown>('report-runs', (e) => runs_seen(e.payload)),
    d.listen<Record<string, unknown> | null>('notification-opened', (e) =>
      d.track('notification_opened', e.payload && typeof e.payload === 'object' ? e.payload : {}),
    ),
  ];

  try {
    d.running_reports?.().then(live(runs_seen), () => undefined);
  } catch {
    // A transport that refuses the call outright: no runs known until the event.
  }
  d.environment().then(live(d.set_environment), () => undefined);
  d.today().then(live(d.set_today), () => undefined);

  subs.push(
    d.listen<unknown>('navigate', (e) => {
      const t = navigate_target(e.payload);
      if (t.clear_report) d.set_open_report(null);
      d.go_to(t.screen);
    }),
    d.listen<unknown>('open-report', (e) => {
      const report = open_report_target(e.payload);
      if (!report) return;
      d.set_open_report(report);
      d.go_to('summary');
    }),
  );

  const on_key = (e: KeyboardEvent) => {
    const target = shortcut_screen(e);
    if (!target) return;
    e.preventDefault();
    d.go_to(target);
  };
  d.key_target.addEventListener('keydown', on_key);

  const visibility = d.visibility ?? always_visible;
  const poll_waiting = () => d.waiting().then(live(d.set_waiting), () => undefined);
  void poll_waiting();
  const timer = every(() => {
    if (!visibility.hidden()) void poll_waiting();
  }, WAITING_POLL_MS);
  const off_visible = visibility.on_visible(() => void poll_waiting());

  return () => {
    alive = false;
    off_updates();
    off_jobs();
    for (const s of subs) void s.then((off) => off());
    d.key_target.removeEventListener('keydown', on_key);
    clear(timer);
    off_visible();
  };
}
