import { describe, expect, it, vi } from 'vitest';
import type { Board } from '../../bridge/types';
import { MIN, NOW, board, deferred, entry, flush, group } from '../../test/boardFixtures';
import {
  board_key,
  board_keys,
  context_badge,
  create_board_poller,
  create_tail_watch,
  hold_open_row,
  last_path_part,
  listed_counts,
  selection_after_leaving,
  share_unchanged,
  other_control,
  typing_target,
  wait_line,
} from './model';
import type { BoardView, HeldRow } from './model';

const KEYS = ['claude:a', 'claude:b', 'codex:c'];

describe('board keys', () => {
  it.each([
    ['down with nothing selected takes the first row', null, null, 'ArrowDown', 'claude:a', null],
    ['up with nothing selected takes the first row too', null, null, 'ArrowUp', 'claude:a', null],
    ['down moves on', 'claude:a', null, 'ArrowDown', 'claude:b', null],
    ['down on the last row stays', 'codex:c', null, 'ArrowDown', 'codex:c', null],
    ['up on the first row stays', 'claude:a', null, 'ArrowUp', 'claude:a', null],
    ['a selection that left the board starts again at the first row', 'claude:gone', null, 'ArrowDown', 'claude:a', null],
    ['Enter opens the selected row and closes the open one', 'claude:b', 'claude:a', 'Enter', 'claude:b', 'claude:b'],
    ['Enter on the open row closes it', 'claude:b', 'claude:b', 'Enter', 'claude:b', null],
    ['Space opens the selected row as Enter does', 'claude:b', 'claude:a', ' ', 'claude:b', 'claude:b'],
    ['Space on the open row closes it', 'claude:b', 'claude:b', ' ', 'claude:b', null],
    ['Escape closes without moving the selection', 'claude:b', 'claude:a', 'Escape', 'claude:b', null],
  ])('%s', (_, selected, open, key, want_selected, want_open) => {
    expect(board_key(KEYS, { selected, open }, key)).toEqual({ selected: want_selected, open: want_open });
  });

  it('leaves Enter and Space without a selection and every other key to the page', () => {
    expect(board_key(KEYS, { selected: null, open: 'claude:a' }, 'Enter')).toBeNull();
    expect(board_key(KEYS, { selected: null, open: 'claude:a' }, ' ')).toBeNull();
    expect(board_key(KEYS, { selected: 'claude:a', open: null }, 'a')).toBeNull();
  });

  it('leaves Enter and Space on another control to that control', () => {
    const el = (tagName: string, row = false) => ({ tagName, hasAttribute: (n: string) => row && n === 'data-row' }) as unknown as EventTarget;
    expect(other_control(el('BUTTON'))).toBe(true);
    expect(other_control(el('DIV', true))).toBe(false);
    expect(other_control(el('BODY'))).toBe(false);
    expect(other_control(null)).toBe(false);
  });

  it('arrows on an empty board change nothing', () => {
    expect(board_key([], { selected: null, open: null }, 'ArrowDown')).toEqual({ selected: null, open: null });
  });

  it('lists the rows group by group in board order', () => {
    const b = board([
      group('/r/one', [entry({ session: 'a' }), entry({ agent: 'codex', session: 'b' })]),
      group('/r/two', [entry({ session: 'c' })]),
    ]);
    expect(board_keys(b)).toEqual(['claude:a', 'codex:b', 'claude:c']);
    expect(board_keys(null)).toEqual([]);
  });

  it('ignores keys typed into text fields', () => {
    expect(typing_target({ tagName: 'INPUT' } as unknown as EventTarget)).toBe(true);
    expect(typing_target({ tagName: 'textarea' } as unknown as EventTarget)).toBe(true);
    expect(typing_target({ tagName: 'DIV', isContentEditable: true } as unknown as EventTarget)).toBe(true);
    expect(typing_target({ tagName: 'DIV', isContentEditable: false } as unknown as EventTarget)).toBe(false);
    expect(typing_target(null)).toBe(false);
  });
});

describe('the selection when its row leaves the list', () => {
  it.each([
    ['a middle row: the one after it takes its place', ['a', 'b', 'c'], ['a', 'c'], 'b', 'c'],
    ['the last row: the one before it', ['a', 'b', 'c'], ['a', 'b'], 'c', 'b'],
    ['the first row', ['a', 'b'], ['b'], 'a', 'b'],
    ['rows before it gone too', ['a', 'b', 'c', 'd'], ['c', 'd'], 'b', 'c'],
    ['the only row', ['a'], [], 'a', null],
    ['still listed', ['a', 'b'], ['b', 'a'], 'a', 'a'],
    ['not listed before either', ['a'], ['a'], 'z', 'z'],
    ['nothing selected', ['a'], [], null, null],
  ] as const)('%s', (_what, before, after, selected, want) => {
    expect(selection_after_leaving(before, after, selected)).toBe(want);
  });
});

describe('row parts', () => {
  it.each([
    ['/', '/'],
    ['/home/dev/app', 'app'],
    ['/home/dev/app/', 'app'],
    ['app', 'app'],
    ['', ''],
  ])('last_path_part(%j) is %j', (path, want) => {
    expect(last_path_part(path)).toBe(want);
  });

  it.each([
    ['79.6 % rounds to 80 but is not stressed', { context_percent: 79.6 }, '창 80%', false],
    ['80.0 % is stressed', { context_percent: 80 }, '창 80%', true],
    ['tokens stand in when the share is unknown', { context_tokens: 45_000 }, '창 45K', false],
    ['the share wins over tokens', { context_percent: 12.4, context_tokens: 45_000 }, '창 12%', false],
  ])('context window: %s', (_, over, window, stressed) => {
    const parts = context_badge(entry(over));
    expect(parts?.window).toBe(window);
    expect(parts?.stressed).toBe(stressed);
  });

  it('names the model short with the full name as tooltip, and shows nothing without any part', () => {
    expect(context_badge(entry({ model: 'claude-opus-4-1-20250805', context_percent: 91 }))).toEqual({
      model: 'opus 4.1',
      window: '창 91%',
      stressed: true,
      tooltip: 'claude-opus-4-1-20250805',
    });
    expect(context_badge(entry({ model: 'gpt-5-codex' }))?.window).toBeNull();
    expect(context_badge(entry({}))).toBeNull();
  });

  it('counts a turn’s errors only while the session is busy or waiting', () => {
    const running = entry({ state: 'running', turn_errors: 2, turn_started_at: NOW - 3 * MIN });
    expect(wait_line(running, NOW)).toEqual({ wait: '3분째', long: false, errors: 2 });
    expect(wait_line(entry({ state: 'turn_done', turn_errors: 2 }), NOW)).toBeNull();
    expect(wait_line(entry({ state: 'ended' }), NOW)).toBeNull();
    const asking = entry({ state: 'permission', state_since: NOW - 10 * MIN });
    expect(wait_line(asking, NOW)).toEqual({ wait: '10분째', long: true, errors: 0 });
  });
});

describe('board polling', () => {
  function poller() {
    const reads: ReturnType<typeof deferred<Board>>[] = [];
    const views: BoardView[] = [];
    const p = create_board_poller(
      () => {
        const d = deferred<Board>();
        reads.push(d);
        return d.promise;
      },
      (v) => views.push(v),
    );
    return { p, reads, views };
  }

  it('drops an answer older than the board shown, so a late read cannot undo an acknowledgement', async () => {
    const { p, reads, views } = poller();
    const unread = board([group('/r', [entry({ state: 'turn_done', needs_ack: true })])], NOW);
    const read = board([group('/r', [entry({ state: 'turn_done', needs_ack: false })])], NOW + 500);
    void p.poll();
    void p.poll();
    reads[1].resolve(read);
    await flush();
    reads[0].resolve(unread);
    await flush();
    expect(views).toHaveLength(1);
    expect(p.view().board).toBe(read);
  });

  it('takes answers as they arrive when they are not older', async () => {
    const { p, reads } = poller();
    const first = board([], NOW);
    const same = board([group('/r', [entry({})])], NOW);
    void p.poll();
    void p.poll();
    reads[0].resolve(first);
    await flush();
    reads[1].resolve(same);
    await flush();
    expect(p.view().board).toEqual(same);
  });

  it('shows a failure over the board it keeps, and the next answer clears it', async () => {
    const { p, reads } = poller();
    const b = board([], NOW);
    void p.poll();
    reads[0].resolve(b);
    await flush();
    void p.poll();
    reads[1].reject('보드를 읽지 못했습니다');
    await flush();
    expect(p.view()).toEqual({ board: b, error: '보드를 읽지 못했습니다' });
    void p.poll();
    reads[2].resolve(board([], NOW + 2000));
    await flush();
    expect(p.view().error).toBeNull();
  });

  it('drops a failure of a read older than one that already answered, and everything after stop', async () => {
    const { p, reads, views } = poller();
    void p.poll();
    void p.poll();
    reads[1].resolve(board([], NOW));
    await flush();
    reads[0].reject('late');
    await flush();
    expect(p.view().error).toBeNull();
    void p.poll();
    p.stop();
    reads[2].resolve(board([], NOW + 1));
    await flush();
    expect(views).toHaveLength(1);
  });
});

describe('sharing unchanged rows between polls', () => {
  it('keeps unchanged groups and entries as the same objects, and takes changed ones', () => {
    const old = board([
      group('/r/one', [entry({ session: 'a' }), entry({ session: 'b' })]),
      group('/r/two', [entry({ session: 'c' })]),
    ]);
    const next = board(
      [
        group('/r/one', [entry({ session: 'a' }), entry({ session: 'b', needs_ack: true, state: 'turn_done' })]),
        group('/r/two', [entry({ session: 'c' })]),
        group('/r/three', [entry({ session: 'd' })]),
      ],
      NOW + 2000,
    );
    const shared = share_unchanged(old, next);
    expect(shared.now).toBe(NOW + 2000);
    expect(shared.worktrees[1]).toBe(old.worktrees[1]);
    expect(shared.worktrees[0].entries[0]).toBe(old.worktrees[0].entries[0]);
    expect(shared.worktrees[0].entries[1]).toBe(next.worktrees[0].entries[1]);
    expect(shared.worktrees[2].entries[0]).toBe(next.worktrees[2].entries[0]);
    expect(JSON.stringify(shared)).toBe(JSON.stringify(next));
  });
});

describe('acknowledging an opened row', () => {
  function watch(tail: (log: string) => Promise<string[]>) {
    const seen = vi.fn();
    const replies: (string[] | null)[] = [];
    const w = create_tail_watch({ tail, on_replies: (r) => replies.push(r), on_seen: seen });
    return { w, seen, replies };
  }

  it('reads the replies first and then acknowledges once, however often the board repeats itself', async () => {
    const d = deferred<string[]>();
    const tail = vi.fn(() => d.promise);
    const { w, seen, replies } = watch(tail);
    w.update({ log: '/l.jsonl', needs_ack: true });
    expect(seen).not.toHaveBeenCalled();
    d.resolve(['끝났습니다']);
    await flush();
    expect(replies).toEqual([null, ['끝났습니다']]);
    expect(seen).toHaveBeenCalledTimes(1);
    w.update({ log: '/l.jsonl', needs_ack: true });
    w.update({ log: '/l.jsonl', needs_ack: true });
    expect(seen).toHaveBeenCalledTimes(1);
    expect(tail).toHaveBeenCalledTimes(1);
  });

  it('without a log acknowledges at once on an empty list; a row needing nothing is only read', async () => {
    const tail = vi.fn(() => Promise.resolve([] as string[]));
    const a = watch(tail);
    a.w.update({ log: null, needs_ack: true });
    expect(a.replies).toEqual([null, []]);
    expect(a.seen).toHaveBeenCalledTimes(1);
    expect(tail).not.toHaveBeenCalled();
    const b = watch(tail);
    b.w.update({ log: '/l.jsonl', needs_ack: false });
    await flush();
    expect(tail).toHaveBeenCalledTimes(1);
    expect(b.seen).not.toHaveBeenCalled();
  });

  it('a failed read counts as no replies and still acknowledges', async () => {
    const { w, seen, replies } = watch(() => Promise.reject('읽지 못함'));
    w.update({ log: '/l.jsonl', needs_ack: true });
    await flush();
    expect(replies.at(-1)).toEqual([]);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('a turn that finishes while the row is open is acknowledged without reading again', async () => {
    const tail = vi.fn(() => Promise.resolve(['a']));
    const { w, seen } = watch(tail);
    w.update({ log: '/l.jsonl', needs_ack: false });
    await flush();
    w.update({ log: '/l.jsonl', needs_ack: true });
    expect(seen).toHaveBeenCalledTimes(1);
    w.update({ log: '/l.jsonl', needs_ack: false });
    w.update({ log: '/l.jsonl', needs_ack: true });
    expect(seen).toHaveBeenCalledTimes(2);
    expect(tail).toHaveBeenCalledTimes(1);
  });

  it('a new log is read again, and a reply of the old log arriving late is dropped', async () => {
    const first = deferred<string[]>();
    const tail = vi.fn((log: string) => (log === '/old.jsonl' ? first.promise : Promise.resolve(['new'])));
    const { w, seen, replies } = watch(tail);
    w.update({ log: '/old.jsonl', needs_ack: true });
    w.update({ log: '/new.jsonl', needs_ack: true });
    await flush();
    first.resolve(['old']);
    await flush();
    expect(replies.at(-1)).toEqual(['new']);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('says nothing once stopped', async () => {
    const d = deferred<string[]>();
    const { w, seen, replies } = watch(() => d.promise);
    w.update({ log: '/l.jsonl', needs_ack: true });
    w.stop();
    d.resolve(['x']);
    await flush();
    expect(replies).toEqual([null]);
    expect(seen).not.toHaveBeenCalled();
  });
});

describe('the open row after the board lets it go', () => {
  const ended = entry({ session: 'e', state: 'ended', needs_ack: true, title: 'ended' });
  const a = entry({ session: 'a' });
  const b = entry({ session: 'b' });
  const c = entry({ session: 'c' });
  const listed = (bd: Board | null) =>
    bd?.worktrees.map((g) => `${g.root}: ${g.entries.map((e) => `${e.session}${e.needs_ack ? '*' : ''}`).join(' ')}`);

  it('keeps the opened row where it stood, seen, until it is closed', () => {
    // Seen on the board, then the board after its acknowledgement, polled twice.
    const before = board([group('/w', [a, ended, b]), group('/x', [c])]);
    const after = board([group('/w', [a, b]), group('/x', [c])]);
    let held: HeldRow | null = null;
    const step = (bd: Board, open: string | null) => {
      const r = hold_open_row(bd, open, held);
      held = r.held;
      return r;
    };
    expect(listed(step(before, 'claude:e').board)).toEqual(['/w: a e* b', '/x: c']);
    const first = step(after, 'claude:e');
    expect(listed(first.board)).toEqual(['/w: a e b', '/x: c']);
    const second = step(after, 'claude:e');
    expect(listed(second.board)).toEqual(['/w: a e b', '/x: c']);
    // The same row object from poll to poll: the open row does not render anew.
    expect(second.board!.worktrees[0].entries[1]).toBe(first.board!.worktrees[0].entries[1]);
    // Closed: the board as it is, and nothing held for a later opening.
    expect(listed(step(after, null).board)).toEqual(['/w: a b', '/x: c']);
    expect(listed(step(after, 'claude:e').board)).toEqual(['/w: a b', '/x: c']);
  });

  it.each([
    ['its group gone with it: the group comes back in its place', [group('/w', [a]), group('/x', [ended])], [group('/w', [a])], ['/w: a', '/x: e']],
    ['a first group gone', [group('/x', [ended]), group('/w', [a])], [group('/w', [a])], ['/x: e', '/w: a']],
    ['a shorter group: at its end', [group('/w', [a, b, ended])], [group('/w', [a])], ['/w: a e']],
    ['the board empty', [group('/w', [ended])], [], ['/w: e']],
    ['still on the board, moved down: where it was opened', [group('/w', [ended, a])], [group('/w', [a, ended])], ['/w: e* a']],
    ['still on the board, its group moved: where it was opened', [group('/w', [ended]), group('/x', [c])],
      [group('/x', [c]), group('/w', [ended])], ['/w: e*', '/x: c']],
    ['moved to another group: back in its own', [group('/w', [a, ended])], [group('/w', [a]), group('/x', [ended, c])],
      ['/w: a e*', '/x: c']],
    ['still in its place: the board as it is', [group('/w', [a, ended])], [group('/w', [a, ended, b])], ['/w: a e* b']],
  ])('%s', (_what, seen, now, want) => {
    const r = hold_open_row(board(seen), 'claude:e', null);
    expect(listed(hold_open_row(board(now), 'claude:e', r.held).board)).toEqual(want);
  });

  it('holds only the row that is open, and nothing before the first board', () => {
    const seen = hold_open_row(board([group('/w', [a, ended])]), 'claude:e', null).held;
    expect(listed(hold_open_row(board([group('/w', [b])]), 'claude:a', seen).board)).toEqual(['/w: b']);
    expect(hold_open_row(null, 'claude:e', seen)).toEqual({ board: null, held: null });
  });
});

describe('the figures over the rows', () => {
  const open = (session: string, state: 'turn_done' | 'permission' | 'running' = 'turn_done') => entry({ session, state });
  const ended = entry({ session: 'e', state: 'ended', needs_ack: true });

  it('count the rows as listed: a row held open after its session quit is an ended one, not a live one', () => {
    // Two live sessions, one ended and unread; the user opens a live one,
    // whose session then quits and, read, leaves the board.
    const seen = board([group('/w', [open('a'), open('q', 'permission'), ended]), group('/x', [open('b')])]);
    const r = hold_open_row(seen, 'claude:b', null);
    const after = hold_open_row(board([group('/w', [open('a'), open('q', 'permission'), ended])]), 'claude:b', r.held);
    const rows = after.board!.worktrees.flatMap((g) => g.entries);
    expect(rows.map((e) => `${e.session}:${e.state}`)).toEqual(['a:turn_done', 'q:permission', 'e:ended', 'b:ended']);
    expect(listed_counts(after.board!)).toEqual({ open: 2, ended: 2, folders: 2 });
    // Every row is counted once, in one figure or the other.
    const c = listed_counts(after.board!);
    expect(c.open + c.ended).toBe(rows.length);
  });

  it('count an empty board as nothing', () => {
    expect(listed_counts(board([]))).toEqual({ open: 0, ended: 0, folders: 0 });
  });
});
