// Whether amounts show as USD cost or as token counts. Read once from the
// settings by the first reader; the settings switch changes it at once.
import { useEffect } from 'react';
import { CommandApi } from '../bridge/commands';
import { create_store, use_store } from '../lib/store';

export function create_show_cost_store(read_settings: () => Promise<{ settings: { show_cost: boolean } }>) {
  const store = create_store(true);
  let asked = false;
  let changed_by_user = false;
  return {
    store,
    /** Starts the one settings read; later calls do nothing. */
    load(): Promise<void> {
      if (asked) return Promise.resolve();
      asked = true;
      return read_settings().then(
        (view) => {
          // A switch flipped while the read was on its way wins.
          if (!changed_by_user) store.set(Boolean(view.settings.show_cost));
        },
        () => undefined,
      );
    },
    set_show_cost(flag: boolean) {
      changed_by_user = true;
      store.set(flag);
    },
  };
}

const page = create_show_cost_store(() => CommandApi.settings());

export const set_show_cost = page.set_show_cost;

export function use_show_cost(): boolean {
  useEffect(() => {
    void page.load();
  }, []);
  return use_store(page.store);
}
