// Whether this page's window is shown. A hidden window (the popover between
// clicks, the main window closed to the tray) reports its page hidden, and
// the polls that only feed the screen rest until it is shown again.
export interface PageVisibility {
  hidden(): boolean;
  /** Calls `fn` each time the page becomes visible; returns the removal. */
  on_visible(fn: () => void): () => void;
}

export const page_visibility: PageVisibility = {
  hidden: () => typeof document !== 'undefined' && document.hidden,
  on_visible(fn) {
    if (typeof document === 'undefined') return () => undefined;
    const handler = () => {
      if (!document.hidden) fn();
    };
    document.addEventListener('visibilitychange', handler);
    return () => document.removeEventListener('visibilitychange', handler);
  },
};

/** A page that is always shown: for tests and views without a window. */
export const always_visible: PageVisibility = {
  hidden: () => false,
  on_visible: () => () => undefined,
};
