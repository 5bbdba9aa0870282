// Where the keyboard focus goes when the control that had it is replaced:
// pressing "연결 끊기" swaps it for "정말 끊기" and "취소", pressing
// "요약 만들기" for the running job's line. The browser drops the focus
// of a removed element on the page's body, so the next Tab starts over
// from the top and no ring shows where the user was; the replacement takes
// it instead.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { RefObject } from 'react';

const TAKERS =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

/** The element in `box` that takes a focus dropped there: its first control, or the box itself. */
export function focus_taker(box: HTMLElement): HTMLElement | null {
  for (const el of box.querySelectorAll<HTMLElement>(TAKERS)) {
    if (el.getClientRects().length > 0) return el;
  }
  return box.hasAttribute('tabindex') ? box : null;
}

/**
 * Whenever `state` changes, a focus that was in `box` and was dropped with
 * the element that held it goes to what `box` now shows. A focus the user
 * moved elsewhere stays where it is.
 */
export function use_focus_follows(box: RefObject<HTMLElement | null>, state: unknown): void {
  const inside = useRef(false);
  useEffect(() => {
    const doc = box.current?.ownerDocument ?? document;
    const on_focus = (e: FocusEvent) => {
      inside.current = box.current?.contains(e.target as Node) ?? false;
    };
    if (box.current?.contains(doc.activeElement)) inside.current = true;
    doc.addEventListener('focusin', on_focus);
    return () => doc.removeEventListener('focusin', on_focus);
  }, [box]);
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const el = box.current;
    if (!el || !inside.current) return;
    const active = el.ownerDocument.activeElement;
    const dropped = active === null || active === el.ownerDocument.body || !active.isConnected;
    if (!dropped) return;
    focus_taker(el)?.focus({ preventScroll: false });
  }, [box, state]);
}

/**
 * An action that asks once more before it runs ("정말 끊기", "정말 제거"):
 * whether it is asking, and the box that holds the question. Escape
 * anywhere takes the question back, and the focus moves between the
 * pressed button and the one that replaced it.
 */
export function use_confirmation<T extends HTMLElement = HTMLDivElement>() {
  const [asking, set_asking] = useState(false);
  const box = useRef<T | null>(null);
  use_focus_follows(box, asking);
  useEffect(() => {
    if (!asking) return;
    const on_key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      set_asking(false);
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, [asking]);
  return { asking, set_asking, box };
}

/**
 * A focus that was in `box` and was dropped there (its element removed or
 * disabled, as when "정말 끊기" gives way to the chooser, or "정말 제거"
 * to a "제거" that has nothing left to remove) goes to the first control
 * `box` shows, as soon as there is one: the controls may stay disabled
 * while the change is saved. A focus the user moved elsewhere, by a key or
 * a click outside, stays where it is.
 */
export function use_focus_kept(box: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const doc = el.ownerDocument;
    let inside = el.contains(doc.activeElement);
    const on_focus = (e: FocusEvent) => {
      inside = el.contains(e.target as Node);
    };
    const on_down = (e: MouseEvent) => {
      if (!el.contains(e.target as Node)) inside = false;
    };
    const settle = () => {
      if (!inside) return;
      const active = doc.activeElement as HTMLElement | null;
      const dropped =
        active === null || active === doc.body || !active.isConnected || (active as HTMLButtonElement).disabled === true;
      if (!dropped) return;
      const taker = focus_taker(el);
      if (taker && taker !== active) taker.focus({ preventScroll: false });
    };
    const watch = new MutationObserver(settle);
    watch.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
    doc.addEventListener('focusin', on_focus);
    doc.addEventListener('mousedown', on_down, true);
    return () => {
      watch.disconnect();
      doc.removeEventListener('focusin', on_focus);
      doc.removeEventListener('mousedown', on_down, true);
    };
  }, [box]);
}
