// How the settings screen applies the answers of its changes. Each change
// answers a whole new view; when two overlap, the answer of the change
// started last wins, so an older answer that arrives late never puts back
// what a newer one already changed. A failure keeps the view shown and
// leaves its text, as does the warning of an answer whose save may not
// survive a power cut; busy lasts until every change has ended.
import { error_text } from '../../bridge/transport';
import type { SettingsView } from '../../bridge/types';

export interface RunnerSink {
  view(v: SettingsView): void;
  error(text: string | null): void;
  busy(on: boolean): void;
}

export type Run = (pending: Promise<SettingsView>) => Promise<void>;

export function create_settings_runner(sink: RunnerSink): Run {
  let started = 0;
  let applied = 0;
  let open = 0;
  return (pending) => {
    const seq = ++started;
    open++;
    sink.busy(true);
    sink.error(null);
    return pending
      .then(
        (v) => {
          if (seq < applied) return;
          applied = seq;
          sink.view(v);
          // Saved, but its flush to the disk failed: the change holds, the
          // user is told it may not survive a power cut.
          if (v.warning) sink.error(v.warning);
        },
        (e: unknown) => sink.error(error_text(e)),
      )
      .finally(() => {
        open--;
        if (open === 0) sink.busy(false);
      });
  };
}
