// The keys of a list whose rows take the keyboard focus (the popover's
// sessions, the board's rows): the focus moves with the list, so a row
// reached by End or PageDown is where the next ↓ goes on from.
import { sticky_cover } from './focusView';

/**
 * The row a list key moves the focus to, by index; null when the key is not
 * one of the list's. `at` is the focused row (−1 for none, which counts as
 * the first), `page` how many rows the list shows at once.
 */
export function list_row_key(count: number, at: number, key: string, page: number): number | null {
  if (count === 0) return null;
  const from = Math.max(at, 0);
  const last = count - 1;
  switch (key) {
    case 'ArrowDown':
      return at < 0 ? 0 : Math.min(at + 1, last);
    case 'ArrowUp':
      return Math.max(from - 1, 0);
    case 'PageDown':
      return Math.min(from + Math.max(page, 1), last);
    case 'PageUp':
      return Math.max(from - Math.max(page, 1), 0);
    case 'Home':
      return 0;
    case 'End':
      return last;
    default:
      return null;
  }
}

/**
 * Moves the focus for `key` among `rows`, which scroll in `scroller`; `at`
 * is the row that has it (−1 for none). A page key scrolls the list as far
 * as the focus moved, so the focused row keeps its place in sight; Home and
 * End scroll to the start or the end; the row always ends in sight.
 * Returns the row's index, or null when the key is left to the page.
 */
export function move_list_focus(scroller: HTMLElement, rows: readonly HTMLElement[], at: number, key: string): number | null {
  // The rows in sight: the box below any bar that stays over its top.
  const row_height = rows[Math.max(at, 0)]?.offsetHeight || 1;
  const page = Math.floor((scroller.clientHeight - sticky_cover(scroller)) / row_height);
  const next = list_row_key(rows.length, at, key, page);
  if (next === null) return null;
  if (key === 'PageDown' || key === 'PageUp') {
    const from = rows[Math.max(at, 0)].getBoundingClientRect().top;
    scroller.scrollTop += rows[next].getBoundingClientRect().top - from;
  } else if (key === 'Home' || key === 'End') {
    // Either end of the list shows what lies before or after it as well.
    scroller.scrollTop = key === 'Home' ? 0 : scroller.scrollHeight;
  }
  rows[next].focus({ preventScroll: true });
  rows[next].scrollIntoView({ block: 'nearest' });
  return next;
}

/**
 * The option a list key highlights in a list whose disabled options are
 * passed over, like a select's: `disabled[i]` for each option, `at` the
 * highlighted one (−1 for none). A move that lands on a disabled option goes
 * on in its direction, or back the other way at the list's end; null when
 * the key is not the list's or no option can be chosen.
 */
export function enabled_option_key(disabled: readonly boolean[], at: number, key: string, page: number): number | null {
  const next = list_row_key(disabled.length, at, key, page);
  if (next === null) return null;
  const forward = key === 'ArrowDown' || key === 'PageDown' || key === 'Home';
  const steps = forward ? [1, -1] : [-1, 1];
  for (const step of steps) {
    for (let i = next; i >= 0 && i < disabled.length; i += step) if (!disabled[i]) return i;
  }
  return null;
}

/**
 * The first enabled option after `at` whose label starts with `typed`
 * (letter case aside), going round past the end, so pressing the same
 * letter again walks through the options that start with it; null when
 * none does.
 */
export function typed_option(labels: readonly string[], disabled: readonly boolean[], at: number, typed: string): number | null {
  const want = typed.toLocaleLowerCase();
  if (!want) return null;
  for (let k = 1; k <= labels.length; k++) {
    const i = (Math.max(at, -1) + k) % labels.length;
    if (!disabled[i] && labels[i].toLocaleLowerCase().startsWith(want)) return i;
  }
  return null;
}
