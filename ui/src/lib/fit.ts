// A title that must stay readable in a narrow bar: of its forms, longest
// first, the first one that fits is shown; the last one is cut with an
// ellipsis when even it does not fit.
import { useLayoutEffect, useRef, useState } from 'react';
import type { RefObject } from 'react';
import { flushSync } from 'react-dom';

/**
 * The ref for the title's element (one that cuts its text, a direct child of
 * the bar) and the form to show in it.
 */
export function use_fitting_form<T extends HTMLElement>(forms: readonly string[]): [RefObject<T>, string] {
  const ref = useRef<T>(null);
  const key = forms.join('\n');
  const [fit, set_fit] = useState({ key, at: 0 });
  const at = fit.key === key ? Math.min(fit.at, forms.length - 1) : 0;
  // After every layout, before it is painted: one form shorter while the
  // shown one is cut.
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && at < forms.length - 1 && el.scrollWidth > el.clientWidth) set_fit({ key, at: at + 1 });
  });
  // A bar that changes width (the window, the zoom) starts again from the
  // longest form.
  useLayoutEffect(() => {
    const bar = ref.current?.parentElement;
    if (!bar) return;
    let width = bar.getBoundingClientRect().width;
    const watch = new ResizeObserver(() => {
      const now = bar.getBoundingClientRect().width;
      if (now === width) return;
      width = now;
      flushSync(() => set_fit((f) => ({ key: f.key, at: 0 })));
    });
    watch.observe(bar);
    return () => watch.disconnect();
  }, []);
  return [ref, forms[at]];
}
