// A modal's hold on the keyboard: the focus goes into it and stays there
// (Tab and Shift+Tab go round its own controls), and no key reaches the
// page behind it, whose shortcuts and arrow keys would change what lies
// under the modal. The zoom keys still work: a user who zoomed too far
// must be able to zoom back with the modal open.
import { zoom_key_action } from '../stores/zoom';

const FOCUSABLE = 'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => e.getClientRects().length > 0);
}

/** The panel takes the focus now; undone by the function returned, which gives it back. */
export function hold_focus(panel: HTMLElement): () => void {
  const doc = panel.ownerDocument;
  const win = doc.defaultView!;
  const before = doc.activeElement as HTMLElement | null;
  const take = () => {
    if (!panel.contains(doc.activeElement)) panel.focus({ preventScroll: true });
  };
  take();
  const on_key = (e: KeyboardEvent) => {
    if (zoom_key_action(e)) return;
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const items = focusables(panel);
      if (items.length === 0) {
        panel.focus({ preventScroll: true });
      } else {
        const at = items.indexOf(doc.activeElement as HTMLElement);
        const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
        items[next].focus();
      }
    } else if (!panel.contains(e.target as Node) || e.ctrlKey || e.altKey || e.metaKey) {
      // Copying the dialog's text stays possible; nothing goes behind it.
      const copy = e.ctrlKey && !e.altKey && !e.metaKey && (e.key === 'c' || e.key === 'a');
      if (!copy) e.preventDefault();
    }
    // The page's own listeners on the window never hear it.
    e.stopPropagation();
  };
  const on_focus = (e: FocusEvent) => {
    if (!panel.contains(e.target as Node)) take();
  };
  win.addEventListener('keydown', on_key, true);
  doc.addEventListener('focusin', on_focus);
  return () => {
    win.removeEventListener('keydown', on_key, true);
    doc.removeEventListener('focusin', on_focus);
    const lost = doc.activeElement === doc.body || panel.contains(doc.activeElement);
    if (before && before.isConnected && lost) before.focus({ preventScroll: true });
  };
}
