// Short messages at the bottom of the main window. At most five stand at
// once; a toast with a key replaces the earlier ones with that key.
import { create_store, use_store } from '../lib/store';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastInput {
  text: string;
  action?: ToastAction;
  key?: string;
  sticky?: boolean;
}

export interface Toast extends ToastInput {
  id: number;
}

export const MAX_TOASTS = 5;
export const TOAST_MS = 5000;
export const TOAST_WITH_ACTION_MS = 8000;
export const TOAST_HOVER_RETRY_MS = 1500;

export function create_toast_store() {
  const store = create_store<readonly Toast[]>([]);
  const timers = new Map<number, ReturnType<typeof setTimeout>>();
  let next_id = 1;
  let hovered = false;

  const stop_timer = (id: number) => {
    const t = timers.get(id);
    if (t !== undefined) clearTimeout(t);
    timers.delete(id);
  };

  const arm = (id: number, ms: number) => {
    timers.set(
      id,
      setTimeout(() => {
        timers.delete(id);
        if (hovered) arm(id, TOAST_HOVER_RETRY_MS);
        else dismiss_toast(id);
      }, ms),
    );
  };

  function show_toast(input: ToastInput): number {
    const toast: Toast = { ...input, id: next_id++ };
    let list = store.get().slice();
    if (toast.key !== undefined) {
      for (const t of list) if (t.key === toast.key) stop_timer(t.id);
      list = list.filter((t) => t.key !== toast.key);
    }
    list.push(toast);
    while (list.length > MAX_TOASTS) stop_timer(list.shift()!.id);
    store.set(list);
    if (!toast.sticky) arm(toast.id, toast.action ? TOAST_WITH_ACTION_MS : TOAST_MS);
    return toast.id;
  }

  function dismiss_toast(id?: number): void {
    if (id === undefined) {
      for (const t of store.get()) stop_timer(t.id);
      store.set([]);
      return;
    }
    stop_timer(id);
    const list = store.get();
    if (list.some((t) => t.id === id)) store.set(list.filter((t) => t.id !== id));
  }

  function set_toast_hover(flag: boolean): void {
    hovered = flag;
  }

  return { store, show_toast, dismiss_toast, set_toast_hover, is_hovered: () => hovered };
}

const page = create_toast_store();

export const show_toast = page.show_toast;
export const dismiss_toast = page.dismiss_toast;
export const set_toast_hover = page.set_toast_hover;
export const use_toasts = (): readonly Toast[] => use_store(page.store);
