// The status board's logic, apart from React: the polled board with its
// ordering rule, the keyboard, and the texts of a row's smaller parts.
import type { Board, BoardEntry, WorktreeGroup } from '../../bridge/types';
import { error_text } from '../../bridge/transport';
import { wait_info } from '../../lib/board';
import { format_tokens, short_model_name } from '../../lib/format';

export const BOARD_POLL_MS = 2000;
/** A context-window share from which the badge is stressed. */
export const CONTEXT_STRESS_PERCENT = 80;

export const row_key = (e: Pick<BoardEntry, 'agent' | 'session'>): string => `${e.agent}:${e.session}`;

/** The last non-empty part of a path split at "/", or the whole path. */
export function last_path_part(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

/** Every row key of the board, group by group, in board order. */
export function board_keys(board: Board | null): string[] {
  if (!board) return [];
  return board.worktrees.flatMap((g) => g.entries.map(row_key));
}

/**
 * The row that takes the selection when the selected row has left the list
 * (an ended row held open, then closed): the row now in its place, else the
 * one before it; nothing when the list is empty. A selection still listed,
 * or one that was not listed before either, is kept as it is.
 */
export function selection_after_leaving(
  before: readonly string[],
  after: readonly string[],
  selected: string | null,
): string | null {
  if (selected === null || after.includes(selected)) return selected;
  const at = before.indexOf(selected);
  if (at < 0) return selected;
  // The rows before it that are still listed: the one after them took its place.
  const kept_before = before.slice(0, at).filter((k) => after.includes(k)).length;
  if (after.length === 0) return null;
  return after[Math.min(kept_before, after.length - 1)];
}

export interface KeyState {
  selected: string | null;
  open: string | null;
}

/**
 * What a key does to the selection and the open row; null when the key is
 * left to the page.
 */
export function board_key(keys: readonly string[], state: KeyState, key: string): KeyState | null {
  const at = state.selected === null ? -1 : keys.indexOf(state.selected);
  switch (key) {
    case 'ArrowDown':
    case 'ArrowUp': {
      if (keys.length === 0) return state;
      let next: number;
      if (at < 0) next = 0;
      else if (key === 'ArrowDown') next = Math.min(at + 1, keys.length - 1);
      else next = Math.max(at - 1, 0);
      return { ...state, selected: keys[next] };
    }
    case 'Enter':
    case ' ':
      // A row is a button: Space opens and closes it as Enter does.
      if (state.selected === null) return null;
      return { ...state, open: state.open === state.selected ? null : state.selected };
    case 'Escape':
      return { ...state, open: null };
    default:
      return null;
  }
}

/**
 * Enter and Space on a control other than a board row (a sidebar button, the
 * zoom indicator) activate that control, not the selected row.
 */
export function other_control(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; hasAttribute?: (name: string) => boolean } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toUpperCase();
  if (tag === 'BODY' || tag === 'HTML') return false;
  return !el.hasAttribute?.('data-row');
}

/** Keys typed into a text field belong to it. */
export function typing_target(target: EventTarget | null): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  const tag = el.tagName.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || el.isContentEditable === true;
}

export interface WaitLineParts {
  wait: string | null;
  long: boolean;
  errors: number;
}

export function wait_line(entry: BoardEntry, now: number): WaitLineParts | null {
  const wait = wait_info(entry, now);
  const counted = entry.state === 'running' || entry.state === 'permission' || entry.state === 'question';
  const errors = counted && entry.turn_errors > 0 ? entry.turn_errors : 0;
  if (!wait && errors === 0) return null;
  return { wait: wait?.text ?? null, long: wait?.long ?? false, errors };
}

export interface ContextBadgeParts {
  model: string | null;
  window: string | null;
  stressed: boolean;
  tooltip: string | undefined;
}

export function context_badge(entry: Pick<BoardEntry, 'model' | 'context_percent' | 'context_tokens'>): ContextBadgeParts | null {
  const { model, context_percent: percent, context_tokens: tokens } = entry;
  if (!model && percent === null && tokens === null) return null;
  let window: string | null = null;
  if (percent !== null) window = `창 ${Math.round(percent)}%`;
  else if (tokens !== null) window = `창 ${format_tokens(tokens)}`;
  return {
    model: model ? short_model_name(model) : null,
    window,
    stressed: percent !== null && percent >= CONTEXT_STRESS_PERCENT,
    tooltip: model ?? undefined,
  };
}

/**
 * The next board with every group and entry that did not change kept as the
 * same object, so rows that show the same thing need no new render.
 */
export function share_unchanged(old: Board | null, next: Board): Board {
  if (!old) return next;
  const groups = new Map(old.worktrees.map((g) => [g.root, g]));
  const entries = new Map(old.worktrees.flatMap((g) => g.entries.map((e) => [row_key(e), e] as const)));
  const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  return {
    ...next,
    worktrees: next.worktrees.map((g) => {
      const before = groups.get(g.root);
      if (before && same(before, g)) return before;
      return {
        ...g,
        entries: g.entries.map((e) => {
          const was = entries.get(row_key(e));
          return was && same(was, e) ? was : e;
        }),
      };
    }),
  };
}

/** The open row as last seen on the board, with where it stood when opened. */
export interface HeldRow {
  entry: BoardEntry;
  group: Omit<WorktreeGroup, 'entries'>;
  group_at: number;
  at: number;
}

/**
 * The board as the screen lists it: the open row stays where it stood when
 * it was opened, until it is closed. Opening a row acknowledges it, which
 * moves it down its group (or takes an ended session off the board), so
 * without this the row would jump away or vanish while its replies are being
 * read. A row the board let go of has been seen: it is no longer shown unread.
 */
export function hold_open_row(
  board: Board | null,
  open: string | null,
  held: HeldRow | null,
): { board: Board | null; held: HeldRow | null } {
  if (!board || open === null) return { board, held: null };
  const before = held && row_key(held.entry) === open ? held : null;
  for (const [group_at, g] of board.worktrees.entries()) {
    const at = g.entries.findIndex((e) => row_key(e) === open);
    if (at < 0) continue;
    const group = { root: g.root, branch: g.branch, dirty: g.dirty };
    if (!before) return { board, held: { entry: g.entries[at], group, group_at, at } };
    const kept: HeldRow = { ...before, entry: g.entries[at] };
    if (before.group.root === g.root && before.group_at === group_at && before.at === at) return { board, held: kept };
    return { board: place_row(board, kept), held: kept };
  }
  if (!before) return { board, held: null };
  // Let go: seen, and no longer a live session, whatever it last said.
  const gone = before.entry.needs_ack || before.entry.state !== 'ended';
  const kept: HeldRow = gone ? { ...before, entry: { ...before.entry, needs_ack: false, state: 'ended' } } : before;
  return { board: place_row(board, kept), held: kept };
}

/**
 * The figures over the rows as listed, so the header and the rows below it
 * agree: the sessions still open, those ended (kept until read, or held open
 * after the board let them go) and the work trees.
 */
export function listed_counts(board: Board): { open: number; ended: number; folders: number } {
  const entries = board.worktrees.flatMap((g) => g.entries);
  const ended = entries.filter((e) => e.state === 'ended').length;
  return { open: entries.length - ended, ended, folders: board.worktrees.length };
}

/** The board with the held row (taken out of wherever it is) at its held place. */
function place_row(board: Board, kept: HeldRow): Board {
  const key = row_key(kept.entry);
  const worktrees = board.worktrees.map((g) =>
    g.entries.some((e) => row_key(e) === key) ? { ...g, entries: g.entries.filter((e) => row_key(e) !== key) } : g,
  );
  const g = worktrees.findIndex((w) => w.root === kept.group.root);
  let home: WorktreeGroup;
  if (g >= 0) {
    [home] = worktrees.splice(g, 1);
    const entries = [...home.entries];
    entries.splice(Math.min(kept.at, entries.length), 0, kept.entry);
    home = { ...home, ...kept.group, entries };
  } else {
    home = { ...kept.group, entries: [kept.entry] };
  }
  worktrees.splice(Math.min(kept.group_at, worktrees.length), 0, home);
  return { ...board, worktrees: worktrees.filter((w) => w.entries.length > 0) };
}

export interface BoardView {
  board: Board | null;
  error: string | null;
}

/**
 * The board as the screen shows it. Reads may overlap: an answer whose `now`
 * is older than the board shown is dropped, so a read that started before an
 * acknowledgement can never bring its `needs_ack` back; a failure is dropped
 * when a read started after it has already answered.
 */
export function create_board_poller(read: () => Promise<Board>, on_change: (view: BoardView) => void) {
  let view: BoardView = { board: null, error: null };
  let next_seq = 0;
  let answered_seq = -1;
  let alive = true;
  const set = (v: BoardView) => {
    view = v;
    on_change(v);
  };
  return {
    poll(): Promise<void> {
      const seq = next_seq++;
      return read().then(
        (board) => {
          if (!alive) return;
          if (view.board && board.now < view.board.now) return;
          answered_seq = Math.max(answered_seq, seq);
          set({ board: share_unchanged(view.board, board), error: null });
        },
        (e: unknown) => {
          if (!alive || seq < answered_seq) return;
          answered_seq = seq;
          set({ board: view.board, error: error_text(e) });
        },
      );
    },
    view: () => view,
    stop() {
      alive = false;
    },
  };
}

export interface TailWatchDeps {
  tail: (log: string) => Promise<string[]>;
  on_replies: (replies: string[] | null) => void;
  on_seen: () => void;
}

/**
 * The opened row's reading: its replies are read when it opens and when its
 * log changes; once they are there, a turn that needs acknowledging is
 * acknowledged, now or when a later board shows one.
 */
export function create_tail_watch(deps: TailWatchDeps) {
  let log: string | null | undefined;
  let replies: string[] | null = null;
  let needs_ack = false;
  let seen_for: string[] | null = null;
  let generation = 0;
  let alive = true;
  const check = () => {
    if (replies !== null && needs_ack && seen_for !== replies) {
      seen_for = replies;
      deps.on_seen();
    }
  };
  return {
    update(entry: Pick<BoardEntry, 'log' | 'needs_ack'>) {
      const was_needed = needs_ack;
      needs_ack = entry.needs_ack;
      // A turn that needs acknowledging anew (false, then true) is seen again.
      if (needs_ack && !was_needed) seen_for = null;
      if (entry.log !== log) {
        log = entry.log;
        const mine = ++generation;
        replies = null;
        deps.on_replies(null);
        if (log === null) {
          replies = [];
          deps.on_replies(replies);
        } else {
          deps.tail(log).then(
            (r) => finish(mine, Array.isArray(r) ? r : []),
            () => finish(mine, []),
          );
          return;
        }
      }
      check();
    },
    stop() {
      alive = false;
      generation++;
    },
  };
  function finish(mine: number, r: string[]) {
    if (!alive || mine !== generation) return;
    replies = r;
    deps.on_replies(r);
    check();
  }
}
