// The pieces every settings tab draws with: the tab's props, the row of a
// setting, the field style and the state mark. They live apart from the
// screen so the screen imports its tabs and no tab imports the screen.
import type { ReactNode } from 'react';
import type { SettingsView } from '../../bridge/types';
import type { Run } from './runner';

export interface TabProps {
  v: SettingsView;
  busy: boolean;
  run: Run;
  onError: (text: string) => void;
}

/** Two columns: a fixed label column with its hint, and the control. */
export function SettingRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div className="grid grid-cols-1 items-start gap-x-6 gap-y-1.5 py-3 md:grid-cols-[11rem_minmax(0,1fr)]" data-row={typeof label === 'string' ? label : undefined}>
      <div>
        <div className="text-fg">{label}</div>
        {hint && <div className="mt-0.5 text-[11.5px] leading-snug text-faint">{hint}</div>}
      </div>
      <div className="min-w-0">{children}</div>
    </div>
  );
}

/** The settings input style: one look for every field and select of the screen. */
export const INPUT_CLASS =
  'h-7 rounded-md border border-line bg-surface px-2 text-[12.5px] text-fg outline-none focus:outline-none focus-visible:border-muted focus-visible:outline-none disabled:opacity-50';

/** The small round mark of a state: filled when on, a hollow ring when off. */
export function Dot({ on }: { on: boolean }) {
  return (
    <span
      aria-hidden="true"
      data-dot={on ? 'on' : 'off'}
      className={`inline-block h-2 w-2 shrink-0 rounded-full ${on ? 'bg-accent' : 'border border-faint'}`}
    />
  );
}
