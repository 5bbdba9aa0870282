// Keeps the keyboard focus in sight in a scrolling column whose sticky bars
// lie over its top: the browser scrolls a focused control into the column's
// box, not below the bars, so a control reached by Shift+Tab could sit under
// the date bar.

/** How far down from the column's top the sticky bars reach once stuck. */
export function sticky_cover(scroller: HTMLElement): number {
  let cover = 0;
  for (const el of scroller.querySelectorAll<HTMLElement>('.sticky')) {
    const style = getComputedStyle(el);
    if (style.position !== 'sticky' || style.display === 'none') continue;
    const top = Number.parseFloat(style.top);
    cover = Math.max(cover, (Number.isFinite(top) ? top : 0) + el.getBoundingClientRect().height);
  }
  return cover;
}

const MARGIN = 8;

/**
 * Installs the rule on `scroller`: a focused control found under a bar once
 * the browser's own focus scroll is done is scrolled down into view. Returns
 * the uninstaller. (No scroll padding: it also moves the column's own
 * scrollIntoView targets, such as the settings section a toast opens.)
 */
export function keep_focus_in_view(scroller: HTMLElement): () => void {
  let frame = 0;
  const on_focus = (e: FocusEvent) => {
    const target = e.target as HTMLElement | null;
    if (!target || target.closest('.sticky')) return;
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      if (document.activeElement !== target) return;
      const top = scroller.getBoundingClientRect().top + sticky_cover(scroller);
      const r = target.getBoundingClientRect();
      if (r.top < top) scroller.scrollBy({ top: r.top - top - MARGIN, behavior: 'instant' });
    });
  };
  scroller.addEventListener('focusin', on_focus);
  return () => {
    cancelAnimationFrame(frame);
    scroller.removeEventListener('focusin', on_focus);
  };
}
