import type { MouseEvent } from 'react';
import { start_dragging } from '../bridge/native';

/**
 * Pressing the primary button on a drag region moves the window, unless the
 * press is on something that takes clicks itself.
 */
export function drag_region_down(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  const target = e.target as HTMLElement;
  if (target.closest('button, a, input, textarea, select, [role="switch"], [data-no-drag]')) return;
  start_dragging().catch(() => undefined);
}
