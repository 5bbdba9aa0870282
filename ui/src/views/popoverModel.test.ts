import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AccountLimits, Board, Usage, UsageReport } from '../bridge/types';
import { NOW, board, entry, group } from '../test/boardFixtures';
import {
  POPOVER_BOARD_MS,
  POPOVER_LIMITS_MS,
  limits_line,
  popover_rows,
  start_popover_polls,
} from './popoverModel';
import { list_row_key } from '../lib/listKeys';

const titles = (b: Board) => popover_rows(b).rows.map((r) => r.entry.title);

describe('popover rows', () => {
  it('lists live sessions and ended ones still unread, those that need the user first in board order', () => {
    const b = board([
      group('/home/dev/web/', [
        entry({ session: '1', title: 'run-1', state: 'running' }),
        entry({ session: '2', title: 'ask-1', state: 'permission' }),
        entry({ session: '3', title: 'gone', state: 'ended' }),
      ]),
      group('/home/dev/api', [
        entry({ session: '4', title: 'run-2', state: 'running' }),
        entry({ session: '5', title: 'unread-ended', state: 'ended', needs_ack: true }),
        entry({ session: '6', title: 'run-3', state: 'turn_done' }),
      ]),
    ]);
    const { rows, attention } = popover_rows(b);
    expect(titles(b)).toEqual(['ask-1', 'unread-ended', 'run-1', 'run-2', 'run-3']);
    expect(attention).toBe(2);
    expect(rows.map((r) => r.repo)).toEqual(['web', 'api', 'web', 'api', 'api']);
  });

  it('a board of ended, acknowledged sessions lists nothing; a root without parts keeps its name', () => {
    expect(popover_rows(board([group('/r', [entry({ state: 'ended' })])]))).toEqual({ rows: [], attention: 0 });
    expect(popover_rows(board([group('/', [entry({})])])).rows[0].repo).toBe('/');
  });
});

const tokens = (n: number) => ({ input: n, output: 0, cache_read: 0, cache_write_5m: 0, cache_write_1h: 0 });
const win = (p: number | null) => ({ used_percent: p, resets_at: null });
const limit = (label: string, five: number | null, weekly: number | null): AccountLimits => ({
  agent: 'codex',
  label,
  five_hour: five === null ? null : win(five),
  weekly: weekly === null ? null : win(weekly),
  spend: null,
  at: 0,
});

describe('popover list keys', () => {
  it('moves the focus by one, by a page and to either end, never past them', () => {
    // [count, focused, key, rows in sight, expected]
    const cases: [number, number, string, number, number | null][] = [
      [12, -1, 'ArrowDown', 5, 0],
      [12, -1, 'ArrowUp', 5, 0],
      [12, 3, 'ArrowDown', 5, 4],
      [12, 11, 'ArrowDown', 5, 11],
      [12, 0, 'ArrowUp', 5, 0],
      [12, -1, 'PageDown', 5, 5],
      [12, 0, 'PageDown', 5, 5],
      [12, 9, 'PageDown', 5, 11],
      [12, 11, 'PageUp', 5, 6],
      [12, 3, 'PageUp', 5, 0],
      [12, -1, 'PageUp', 5, 0],
      [12, 4, 'PageDown', 0, 5],
      [12, 6, 'Home', 5, 0],
      [12, -1, 'End', 5, 11],
      [1, -1, 'End', 5, 0],
      [0, -1, 'End', 5, null],
      [12, 3, 'Enter', 5, null],
      [12, 3, 'a', 5, null],
    ];
    for (const [count, at, key, page, want] of cases) {
      expect(list_row_key(count, at, key, page), `${count} ${at} ${key} ${page}`).toBe(want);
    }
  });
});

describe('limits line', () => {
  it.each([
    ['nothing at all', [], { cost: 0, tokens: tokens(0) }, true, null],
    ['no answers yet', null, null, true, null],
    ['a Codex account of the terminal app', [limit('Codex (Vimo)', 41.6, 12.2)], null, true, 'Codex 5시간 42% · 주간 12%'],
    ['a weekly window alone keeps its account', [limit('Claude Code', null, 3)], null, true, 'Claude Code 주간 3%'],
    [
      'the fullest windows first, so a cut line keeps them',
      [limit('Claude Code', 63, 41), limit('Codex', 43, 85)],
      { cost: 1.5, tokens: tokens(10) },
      true,
      'Codex 주간 85% · 5시간 43% · Claude Code 5시간 63% · 주간 41% · 오늘 $1.50',
    ],
    ['equal shares keep the list order', [limit('A', 20, 20), limit('B', 20, 5)], null, true, 'A 5시간 20% · 주간 20% · B 5시간 20% · 주간 5%'],
    ['today as cost', [limit('Claude Code', 10, null)], { cost: 3.456, tokens: tokens(10) }, true, 'Claude Code 5시간 10% · 오늘 $3.46'],
    ['today as tokens', [], { cost: 3.456, tokens: tokens(45_000) }, false, '오늘 45K'],
    ['tokens without cost still count', [], { cost: 0, tokens: tokens(999) }, true, '오늘 $0.00'],
    ['a cost that is not known shows the tokens', [], { cost: null, tokens: tokens(45_000) }, true, '오늘 45K'],
    ['an unknown share says nothing', [limit('Codex', null, null), { ...limit('Codex', 1, 1), five_hour: win(null) }], null, true, 'Codex 주간 1%'],
  ])('%s', (_, limits, today, show_cost, want) => {
    expect(limits_line(limits as AccountLimits[] | null, today as Pick<Usage, 'cost' | 'tokens'> | null, show_cost)).toBe(want);
  });
});

describe('popover polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function start(over: { board?: () => Promise<Board>; hidden?: () => boolean } = {}) {
    const shown = new Set<() => void>();
    const calls: string[] = [];
    const boards: Board[] = [];
    let board_now = NOW;
    const d = {
      board: vi.fn(over.board ?? (() => (calls.push('board'), Promise.resolve(board([], (board_now += 1)))))),
      limits: vi.fn(() => (calls.push('limits'), Promise.resolve([limit('Codex', 1, 2)]))),
      usage_today: vi.fn(
        () => (calls.push('usage'), Promise.resolve({ total: { cost: 1, tokens: tokens(1) } } as UsageReport)),
      ),
      on_shown: (h: () => void) => {
        shown.add(h);
        return () => shown.delete(h);
      },
      set_board: (b: Board) => boards.push(b),
      set_limits: vi.fn(),
      set_today: vi.fn(),
      hidden: over.hidden,
    };
    const stop = start_popover_polls(d);
    return { d, calls, boards, stop, show: () => [...shown].forEach((h) => h()), shown };
  }

  it('reads all three on mount, the board every 2 s, the limits and today’s use every 5 minutes', async () => {
    const { calls } = start();
    expect(calls).toEqual(['board', 'limits', 'usage']);
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(POPOVER_BOARD_MS * 3);
    expect(calls).toEqual(['board', 'board', 'board']);
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(POPOVER_LIMITS_MS - POPOVER_BOARD_MS * 3);
    expect(calls.filter((c) => c !== 'board')).toEqual(['limits', 'usage']);
  });

  it('while hidden the 2-second board read rests; showing reads at once', async () => {
    let hidden = true;
    const { calls, show } = start({ hidden: () => hidden });
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(POPOVER_BOARD_MS * 5);
    expect(calls).toEqual([]);
    hidden = false;
    show();
    await vi.advanceTimersByTimeAsync(POPOVER_BOARD_MS);
    expect(calls).toEqual(['board', 'limits', 'usage', 'board']);
  });

  it('showing the popover reads the board, the limits and today’s use at once', async () => {
    const { calls, show } = start();
    calls.length = 0;
    show();
    expect(calls).toEqual(['board', 'limits', 'usage']);
  });

  it('keeps what it shows when a read fails, drops an older board, and stops everything on unmount', async () => {
    let n = 0;
    const answers = [
      () => Promise.resolve(board([], NOW + 10)),
      () => Promise.reject('x'),
      () => Promise.resolve(board([], NOW + 5)),
      () => Promise.resolve(board([], NOW + 20)),
    ];
    const { boards, stop, shown } = start({ board: () => answers[n++]() });
    await vi.advanceTimersByTimeAsync(POPOVER_BOARD_MS * 3);
    expect(boards.map((b) => b.now)).toEqual([NOW + 10, NOW + 20]);
    stop();
    expect(shown.size).toBe(0);
    await vi.advanceTimersByTimeAsync(POPOVER_BOARD_MS * 3);
    expect(n).toBe(4);
  });
});
