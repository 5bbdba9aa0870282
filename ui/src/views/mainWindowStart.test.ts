import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeEvent } from '../bridge/native';
import type { EnvironmentInfo } from '../bridge/types';
import type { PageVisibility } from '../lib/visibility';
import {
  WAITING_POLL_MS,
  navigate_target,
  open_report_target,
  shortcut_screen,
  sidebar_aside,
  sidebar_update_entry,
  start_main_window,
} from './mainWindowStart';

const ENV: EnvironmentInfo = {
  claude_bin: null,
  codex_bin: null,
  claude_data: false,
  codex_homes: [],
  hooks_installed: false,
  onboarded: true,
};

function key(k: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {}) {
  return {
    key: k,
    ctrlKey: true,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
    defaultPrevented: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
  };
}

function mount(over: { waiting?: () => Promise<number>; visibility?: PageVisibility } = {}) {
  const log: string[] = [];
  const handlers = new Map<string, (e: NativeEvent<unknown>) => void>();
  const keys = new Set<(e: KeyboardEvent) => void>();
  const view = {
    env: null as EnvironmentInfo | null,
    waiting: [] as number[],
    screens: [] as string[],
    reports: [] as unknown[],
    saved: [] as (string | null)[],
    runs: [] as unknown[],
  };
  const stop = start_main_window({
    start_update_checks: () => (log.push('updates'), () => log.push('updates off')),
    start_job_ends: () => (log.push('job ends'), () => log.push('job ends off')),
    app_version: () => (log.push('version'), Promise.resolve('0.0.15')),
    track: (event, props) => log.push(`track ${event} ${JSON.stringify(props ?? {})}`),
    listen: <T,>(name: string, h: (e: NativeEvent<T>) => void) => {
      log.push(`listen ${name}`);
      handlers.set(name, h as (e: NativeEvent<unknown>) => void);
      return Promise.resolve(() => handlers.delete(name));
    },
    environment: () => (log.push('environment'), Promise.resolve(ENV)),
    today: () => (log.push('today'), Promise.resolve({ date: '2025-03-10', week_start: '2025-03-10' })),
    waiting: over.waiting ?? (() => (log.push('waiting'), Promise.resolve(2))),
    visibility: over.visibility,
    key_target: {
      addEventListener: (_t, fn) => (log.push('keys'), keys.add(fn)),
      removeEventListener: (_t, fn) => keys.delete(fn),
    },
    set_environment: (e) => (view.env = e),
    set_today: () => undefined,
    set_waiting: (n) => view.waiting.push(n),
    set_open_report: (r) => view.reports.push(r),
    go_to: (s) => view.screens.push(s),
    report_saved: (k) => view.saved.push(k),
    running_reports: () => (log.push('running reports'), Promise.resolve([{ kind: 'day', key: '2025-03-10', started_ms: 5 }])),
    set_report_runs: (p) => view.runs.push(p),
  });
  const emit = (name: string, payload: unknown) => handlers.get(name)?.({ event: name, payload });
  const press = (e: ReturnType<typeof key>) => {
    for (const fn of keys) fn(e as unknown as KeyboardEvent);
    return e;
  };
  return { log, view, stop, emit, press, handlers, keys };
}

describe('main window start', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts in order: updates, job ends, analytics, environment and today, events, keys, waiting', async () => {
    const { log } = mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(log).toEqual([
      'updates',
      'job ends',
      'version',
      'listen auto-summary-done',
      'listen report-runs',
      'listen notification-opened',
      'running reports',
      'environment',
      'today',
      'listen navigate',
      'listen open-report',
      'keys',
      'waiting',
      'track app_opened {"version":"0.0.15"}',
    ]);
  });

  it('answers the automatic summary and notification clicks with analytics', () => {
    const { log, emit } = mount();
    emit('auto-summary-done', { ok: true, duration_ms: 4200 });
    emit('notification-opened', { kind: 'day', action: 'open' });
    expect(log.slice(-2)).toEqual([
      'track summary_created {"kind":"day","auto":true,"ok":true,"duration_ms":4200}',
      'track notification_opened {"kind":"day","action":"open"}',
    ]);
  });

  // A scheduled report saved while the window is open: the period is passed
  // on so its screen shows it, a failed one too (it is stored with its error).
  it('passes on which report an automatic summary saved', () => {
    const { log, emit, view } = mount();
    emit('auto-summary-done', { ok: true, duration_ms: 10, kind: 'week', key: '2025-03-03' });
    emit('auto-summary-done', { ok: false, duration_ms: 20, kind: 'day', key: '2025-03-10' });
    emit('auto-summary-done', { ok: true, duration_ms: 30 });
    emit('auto-summary-done', { ok: true, duration_ms: 40, kind: 'year', key: '2025' });
    expect(view.saved).toEqual(['week:2025-03-03', 'day:2025-03-10', null, null]);
    expect(log.filter((l) => l.startsWith('track summary_created')).map((l) => JSON.parse(l.slice(22)).kind)).toEqual([
      'week',
      'day',
      'day',
      'day',
    ]);
  });

  // A run the page did not start (the scheduler's): known from the start,
  // then from each start and end the native side sends.
  it('reads the report runs under way at start and follows their event', async () => {
    const { view, emit } = mount();
    await vi.advanceTimersByTimeAsync(0);
    emit('report-runs', []);
    expect(view.runs).toEqual([[{ kind: 'day', key: '2025-03-10', started_ms: 5 }], []]);
  });

  it('navigate and open-report steer the screen and the open report', () => {
    const { view, emit } = mount();
    emit('navigate', 'now');
    emit('navigate', 'today');
    emit('navigate', 'no-such-screen');
    emit('open-report', { kind: 'month', key: '2025-03' });
    emit('open-report', { kind: 'week', key: '2025-03-03' });
    emit('open-report', { kind: 'year', key: '2025' });
    expect(view.screens).toEqual(['status', 'summary', 'summary', 'summary', 'summary']);
    expect(view.reports).toEqual([null, { kind: 'month', date: '2025-03-01' }, { kind: 'week', date: '2025-03-03' }]);
  });

  it('reads the waiting count now and every 3 s, keeping the last count when a read fails', async () => {
    const answers = [() => Promise.resolve(1), () => Promise.reject('x'), () => Promise.resolve(4)];
    let n = 0;
    const { view } = mount({ waiting: () => answers[n++]() });
    await vi.advanceTimersByTimeAsync(WAITING_POLL_MS * 2);
    expect(view.waiting).toEqual([1, 4]);
  });

  it('while the window is hidden the count rests, and showing it reads at once', async () => {
    let hidden = true;
    const shown = new Set<() => void>();
    let n = 0;
    const { view } = mount({
      waiting: () => Promise.resolve(++n),
      visibility: { hidden: () => hidden, on_visible: (fn) => (shown.add(fn), () => shown.delete(fn)) },
    });
    await vi.advanceTimersByTimeAsync(WAITING_POLL_MS * 4);
    expect(view.waiting).toEqual([1]);
    hidden = false;
    shown.forEach((fn) => fn());
    await vi.advanceTimersByTimeAsync(0);
    expect(view.waiting).toEqual([1, 2]);
  });

  it('stops everything on unmount, and late answers change nothing', async () => {
    let release!: (n: number) => void;
    const { log, view, stop, handlers, keys } = mount({ waiting: () => new Promise((r) => (release = r)) });
    stop();
    release(9);
    await vi.advanceTimersByTimeAsync(WAITING_POLL_MS * 3);
    expect(view.waiting).toEqual([]);
    expect(log).toContain('updates off');
    expect(log).toContain('job ends off');
    expect(handlers.size).toBe(0);
    expect(keys.size).toBe(0);
  });

  it('Ctrl+2 shows the board and is consumed; Shift, Alt and unknown keys are left alone', () => {
    const { view, press } = mount();
    expect(press(key('2')).defaultPrevented).toBe(true);
    expect(press(key(',')).defaultPrevented).toBe(true);
    expect(press(key('2', { shiftKey: true })).defaultPrevented).toBe(false);
    expect(press(key('2', { altKey: true })).defaultPrevented).toBe(false);
    expect(press(key('5')).defaultPrevented).toBe(false);
    expect(press(key('2', { ctrlKey: false })).defaultPrevented).toBe(false);
    expect(view.screens).toEqual(['status', 'settings']);
  });
});

describe('screen targets', () => {
  it.each([
    ['now', 'status', false],
    ['status', 'status', false],
    ['today', 'summary', true],
    ['history', 'summary', false],
    ['summary', 'summary', false],
    ['usage', 'usage', false],
    ['projects', 'projects', false],
    ['settings', 'settings', false],
    ['unknown', 'summary', false],
    [null, 'summary', false],
  ])('navigate %j shows %s', (payload, screen, clear_report) => {
    expect(navigate_target(payload)).toEqual({ screen, clear_report });
  });

  it('open-report needs a kind it knows and a key', () => {
    expect(open_report_target({ kind: 'day', key: '2025-03-10' })).toEqual({ kind: 'day', date: '2025-03-10' });
    expect(open_report_target({ kind: 'day' })).toBeNull();
    expect(open_report_target('day')).toBeNull();
  });

  it('keys 1 to 4 and the comma are the only shortcuts', () => {
    const screens = ['1', '2', '3', '4', ',', '5', '0'].map((k) => shortcut_screen(key(k)));
    expect(screens).toEqual(['summary', 'status', 'usage', 'projects', 'settings', null, null]);
  });
});

describe('sidebar badge', () => {
  it.each([
    ['a running job wins over the count', 'status', true, 3, { kind: 'busy' }],
    ['waiting sessions show on the status item', 'status', false, 3, { kind: 'count', count: 3, short: '3' }],
    ['nine still fit the corner badge', 'status', false, 9, { kind: 'count', count: 9, short: '9' }],
    ['past nine the corner badge says 9+', 'status', false, 22, { kind: 'count', count: 22, short: '9+' }],
    ['no one waiting shows the shortcut', 'status', false, 0, { kind: 'shortcut' }],
    ['other items never show the count', 'summary', false, 3, { kind: 'shortcut' }],
    ['the summary item shows its job', 'summary', true, 0, { kind: 'busy' }],
  ] as const)('%s', (_, item, busy, waiting, want) => {
    expect(sidebar_aside(item, busy, waiting)).toEqual(want);
  });
});

describe('sidebar update entry', () => {
  it.each([
    ['nothing offered', { status: 'idle', open: false, version: null }, null],
    ['idle even with a version left over', { status: 'idle', open: false, version: '1.2.0' }, null],
    ['an offer put aside', { status: 'available', open: false, version: '1.2.0' }, { label: '업데이트', version: 'v1.2.0' }],
    ['an offer on screen', { status: 'available', open: true, version: '1.2.0' }, null],
    ['a failed install put aside', { status: 'failed', open: false, version: '9.9.9' }, { label: '업데이트 실패', version: 'v9.9.9' }],
    ['a failed install on screen', { status: 'failed', open: true, version: '9.9.9' }, null],
    ['a download under way, dialog closed', { status: 'working', open: false, version: '2.0.0' }, { label: '업데이트', version: 'v2.0.0' }],
    ['a restart under way, dialog closed', { status: 'restarting', open: false, version: '2.0.0' }, { label: '업데이트', version: 'v2.0.0' }],
  ] as const)('%s', (_, state, want) => {
    expect(sidebar_update_entry(state)).toEqual(want);
  });
});
