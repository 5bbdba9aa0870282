// The zoom of this window's web view, kept per window label in local storage.
// Requests are chained so web-view calls never overlap and apply in order.
import { create_store, use_store } from '../lib/store';

export const ZOOM_MIN = 70;
export const ZOOM_MAX = 200;
export const ZOOM_DEFAULT = 100;
export const ZOOM_STEP = 10;

export const zoom_storage_key = (label: string) => `kelto.zoom.${label}`;

export interface ZoomKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

export type ZoomKeyAction = 'in' | 'out' | 'reset';

/**
 * The zoom shortcut of a key press, or null. The command key of the Mac is
 * Ctrl here, so Ctrl must be held with neither Super nor Alt, and no input
 * method may be composing (keyCode 229 marks its key presses).
 */
export function zoom_key_action(e: ZoomKey): ZoomKeyAction | null {
  if (!e.ctrlKey || e.metaKey || e.altKey) return null;
  if (e.isComposing || e.keyCode === 229) return null;
  if (e.key === '+' || e.key === '=') return 'in';
  if (e.key === '-') return 'out';
  if (e.key === '0') return 'reset';
  return null;
}

export interface ZoomDeps {
  label: string;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  set_webview_zoom(factor: number): Promise<unknown>;
  log_error(message: string, error: unknown): void;
  /** Where the keyboard handler goes; null leaves the keyboard alone. */
  key_target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | null;
}

function stored_zoom(deps: ZoomDeps): number | null {
  try {
    const text = deps.storage?.getItem(zoom_storage_key(deps.label));
    if (text === null || text === undefined || text.trim() === '') return null;
    const n = Number(text);
    return Number.isFinite(n) && n >= ZOOM_MIN && n <= ZOOM_MAX ? n : null;
  } catch {
    return null;
  }
}

export function create_zoom_store() {
  const store = create_store(ZOOM_DEFAULT);
  let request: ((percent: number) => void) | null = null;
  let target = ZOOM_DEFAULT;
  let chain: Promise<void> = Promise.resolve();

  function set_zoom(percent: number): void {
    if (typeof percent !== 'number' || !Number.isFinite(percent) || !request) return;
    request(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(percent))));
  }

  function install_zoom(deps: ZoomDeps): () => void {
    const start = stored_zoom(deps);
    if (start !== null) store.set(start);
    target = store.get();

    const req = (percent: number) => {
      target = percent;
      chain = chain.then(() =>
        deps.set_webview_zoom(percent / 100).then(
          () => {
            store.set(percent);
            try {
              deps.storage?.setItem(zoom_storage_key(deps.label), String(percent));
            } catch {
              // A full or refused storage only loses the remembered value.
            }
          },
          (e: unknown) => {
            target = store.get();
            deps.log_error('Could not set page zoom', e);
          },
        ),
      );
    };
    request = req;
    req(store.get());

    const on_key = (ev: Event) => {
      const e = ev as KeyboardEvent;
      const action = zoom_key_action(e);
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      if (action === 'reset') set_zoom(ZOOM_DEFAULT);
      else set_zoom(target + (action === 'in' ? ZOOM_STEP : -ZOOM_STEP));
    };
    deps.key_target?.addEventListener('keydown', on_key);

    return () => {
      deps.key_target?.removeEventListener('keydown', on_key);
      if (request === req) request = null;
    };
  }

  return {
    store,
    install_zoom,
    set_zoom,
    /** Settles once every request made so far has been applied or refused. */
    settled: () => chain,
    target: () => target,
  };
}

const page = create_zoom_store();

export const install_zoom = page.install_zoom;
export const set_zoom = page.set_zoom;
export const use_zoom = (): number => use_store(page.store);
export const zoom_store = page.store;
