// Framework calls the shell allows the page: app facts, launch at login, the
// web view's zoom, the folder picker, window dragging, and events.
import { transport } from './transport';

const call = <T>(name: string, args: Record<string, unknown> = {}) =>
  transport().native(name, args) as Promise<T>;

export const app_version = () => call<string>('app.version');
export const app_name = () => call<string>('app.name');
export const autostart_is_enabled = () => call<boolean>('autostart.is_enabled');
export const autostart_enable = () => call<null>('autostart.enable');
export const autostart_disable = () => call<null>('autostart.disable');
export const set_webview_zoom = (value: number) => call<null>('webview.set_webview_zoom', { value });
export const start_dragging = () => call<null>('window.start_dragging');
/** Ends the app: the tray's "종료", for desktops without a tray. */
export const quit_app = () => call<null>('process.exit');
export const pick_folder = (options: Record<string, unknown> = {}) =>
  call<string | null>('dialog.open', { directory: true, ...options });

/** The label of the window this page lives in. */
export const window_label = (): string => transport().label;

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

/**
 * Subscribes to one native event; resolves to the function that ends the
 * subscription. The page never sends events itself.
 */
export function listen<T = unknown>(name: string, handler: (e: NativeEvent<T>) => void): Promise<() => void> {
  const off = transport().subscribe((event, payload) => {
    if (event === name) handler({ event, payload: payload as T });
  });
  return Promise.resolve(off);
}
