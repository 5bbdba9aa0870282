// The popover's logic apart from React: which sessions it lists and in what
// order, the limits line, and the rhythm of its reads.
import type { AccountLimits, Board, BoardEntry, Usage, UsageReport } from '../bridge/types';
import { needs_attention } from '../lib/board';
import { format_tokens, format_usd, total_tokens } from '../lib/format';
import { last_path_part } from '../screens/status/model';

export const POPOVER_BOARD_MS = 2000;
export const POPOVER_LIMITS_MS = 300_000;

export interface PopoverRow {
  entry: BoardEntry;
  repo: string;
}

/**
 * Live sessions and ended ones that still need acknowledging, those that
 * need the user first; the board's order holds within each part.
 */
export function popover_rows(board: Board): { rows: PopoverRow[]; attention: number } {
  const all: PopoverRow[] = [];
  for (const g of board.worktrees) {
    const repo = last_path_part(g.root);
    for (const entry of g.entries) {
      if (entry.state !== 'ended' || entry.needs_ack) all.push({ entry, repo });
    }
  }
  const first = all.filter((r) => needs_attention(r.entry));
  const rest = all.filter((r) => !needs_attention(r.entry));
  return { rows: [...first, ...rest], attention: first.length };
}

/**
 * The limits line in two parts: the accounts' windows and today's use. What
 * is nearest to running out comes first, read first and on the first line
 * where the line wraps: the accounts by their fullest window, and each
 * account's windows fullest first, the account's name on its first window
 * so that no share is read as another account's.
 */
export function limits_parts(
  limits: readonly AccountLimits[] | null,
  today: Pick<Usage, 'cost' | 'tokens'> | null,
  show_cost: boolean,
): { accounts: string | null; today: string | null } {
  const accounts: { top: number; text: string }[] = [];
  for (const l of limits ?? []) {
    const label = l.label.replace(' (Vimo)', '');
    // A window whose share is unknown says nothing rather than "0%".
    const windows: { name: string; used: number }[] = [];
    const five = l.five_hour?.used_percent;
    const week = l.weekly?.used_percent;
    if (typeof five === 'number') windows.push({ name: '5시간', used: five });
    if (typeof week === 'number') windows.push({ name: '주간', used: week });
    if (windows.length === 0) continue;
    // Stable: equal shares keep the five-hour window first.
    windows.sort((a, b) => b.used - a.used);
    const text = windows.map((w, i) => `${i === 0 ? `${label} ` : ''}${w.name} ${Math.round(w.used)}%`).join(' · ');
    accounts.push({ top: windows[0].used, text });
  }
  accounts.sort((a, b) => b.top - a.top);
  let spent: string | null = null;
  if (today) {
    const tokens = total_tokens(today.tokens);
    // A cost that was not finite arrives as null: the tokens speak for it.
    const cost = today.cost;
    if ((cost ?? 0) + tokens > 0) {
      spent = `오늘 ${show_cost && cost !== null ? format_usd(cost) : format_tokens(tokens)}`;
    }
  }
  return { accounts: accounts.length ? accounts.map((a) => a.text).join(' · ') : null, today: spent };
}

/**
 * The limits line as the figures it is made of, each to be kept whole where
 * the line wraps: an account's name goes with its first window.
 */
export function limit_figures(parts: { accounts: string | null; today: string | null }): { text: string; today: boolean }[] {
  const figures = (parts.accounts ?? '').split(' · ').filter((t) => t !== '').map((text) => ({ text, today: false }));
  if (parts.today !== null) figures.push({ text: parts.today, today: true });
  return figures;
}

/** The one-line summary of account limits and today's use; null when empty. */
export function limits_line(
  limits: readonly AccountLimits[] | null,
  today: Pick<Usage, 'cost' | 'tokens'> | null,
  show_cost: boolean,
): string | null {
  const { accounts, today: spent } = limits_parts(limits, today, show_cost);
  const parts = [accounts, spent].filter((p): p is string => p !== null);
  return parts.length ? parts.join(' · ') : null;
}

export interface PopoverPollDeps {
  board: () => Promise<Board>;
  limits: () => Promise<AccountLimits[]>;
  usage_today: () => Promise<UsageReport>;
  on_shown: (handler: () => void) => () => void;
  set_board: (b: Board) => void;
  set_limits: (l: AccountLimits[]) => void;
  set_today: (t: UsageReport['total']) => void;
  set_interval?: (fn: () => void, ms: number) => unknown;
  clear_interval?: (t: unknown) => void;
  /** While the popover is hidden its 2-second board read rests. */
  hidden?: () => boolean;
}

/**
 * The board every 2 s while shown; limits and today's use every 5 minutes;
 * all three at once when the popover is shown. Failed
 * reads keep what is shown; a board older than the one shown is dropped.
 */
export function start_popover_polls(d: PopoverPollDeps): () => void {
  const every = d.set_interval ?? ((fn, ms) => setInterval(fn, ms));
  const clear = d.clear_interval ?? ((t) => clearInterval(t as ReturnType<typeof setInterval>));
  let alive = true;
  let shown_now = -Infinity;
  const read_board = () =>
    d.board().then(
      (b) => {
        if (!alive || b.now < shown_now) return;
        shown_now = b.now;
        d.set_board(b);
      },
      () => undefined,
    );
  const read_limits = () =>
    d.limits().then(
      (l) => {
        if (alive) d.set_limits(l);
      },
      () => undefined,
    );
  const read_today = () =>
    d.usage_today().then(
      (u) => {
        if (alive) d.set_today(u.total);
      },
      () => undefined,
    );
  void read_board();
  void read_limits();
  void read_today();
  const hidden = d.hidden ?? (() => false);
  const t_board = every(() => {
    if (!hidden()) void read_board();
  }, POPOVER_BOARD_MS);
  const t_limits = every(() => {
    void read_limits();
    void read_today();
  }, POPOVER_LIMITS_MS);
  // Opening the popover is when the user looks: today's use beside the
  // limits must be what the main window shows now, not up to 5 minutes old.
  const off = d.on_shown(() => {
    void read_board();
    void read_limits();
    void read_today();
  });
  return () => {
    alive = false;
    clear(t_board);
    clear(t_limits);
    off();
  };
}
