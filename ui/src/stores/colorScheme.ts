// The page's light or dark theme. The desktop's preference when the shell
// knows one (its `color-scheme` event, and `window.__KELTO_SCHEME__` before
// the page's own scripts run): the web engine cannot be told it while it
// runs, so its own prefers-color-scheme would stay light. Without one, the
// engine's media query decides. The stylesheet keys its colours on
// <html data-scheme>.
import { listen } from '../bridge/native';

export type Scheme = 'dark' | 'light';

let desktop: Scheme | null = null;
const listeners = new Set<() => void>();

function media(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
}

/** A desktop preference as the shell sends it: "dark", "light", or none. */
export function desktop_scheme(value: unknown): Scheme | null {
  return value === 'dark' || value === 'light' ? value : null;
}

export function is_dark(): boolean {
  return desktop ? desktop === 'dark' : Boolean(media()?.matches);
}

/** Called after every change of the theme; answers the unsubscribe. */
export function on_scheme_change(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

function apply(): void {
  document.documentElement.dataset.scheme = is_dark() ? 'dark' : 'light';
  for (const l of [...listeners]) l();
}

export function install_color_scheme(initial: unknown): void {
  desktop = desktop_scheme(initial);
  media()?.addEventListener('change', apply);
  void listen('color-scheme', (e) => {
    desktop = desktop_scheme(e.payload);
    apply();
  });
  apply();
}
