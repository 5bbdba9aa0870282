// The native updater and restart, reached through the shell's allowlisted
// calls; the download's progress arrives as "updater-progress" events.
import { listen } from '../bridge/native';
import { transport } from '../bridge/transport';
import type { DownloadEvent, FoundUpdate, UpdatePlugin } from './update';

export const native_update_plugin: UpdatePlugin = {
  async check() {
    const answer = (await transport().native('updater.check', {})) as FoundUpdate | { self_update: false } | null;
    if (answer && 'self_update' in answer && answer.self_update === false) return 'not_updating';
    return (answer as FoundUpdate | null) ?? null;
  },
  async download_and_install(on_event) {
    const off = await listen<DownloadEvent>('updater-progress', (e) => on_event(e.payload));
    try {
      await transport().native('updater.download_and_install', {});
    } finally {
      off();
    }
  },
  async restart() {
    await transport().native('process.restart', {});
  },
};
