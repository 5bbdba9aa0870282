// The pieces every settings tab draws with: the tab's props, the row of a
// setting, the field style and the state mark. They live apart from the
// screen so the screen imports its tabs and no tab imports the screen.
import { useCallback, useEffect, useRef, useState } from 'react';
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

// A change of a file of the user's (an agent's settings, a project's) that
// has not answered by then is waiting for another program that has the file
// open for writing (kelto waits a few seconds at most): the screen says so.
export const FILE_WAIT_NOTICE_MS = 400;

/**
 * Runs a change of a file of the user's through `run`; `waiting` turns on
 * once one has gone FILE_WAIT_NOTICE_MS without an answer, and off when
 * every such change has answered. Every switch that changes such a file
 * goes through it, so each says the same while it waits.
 */
export function use_file_change(run: Run): { waiting: boolean; change: (pending: Promise<SettingsView>) => Promise<void> } {
  const [late, set_late] = useState(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const change = useCallback(
    (pending: Promise<SettingsView>) => {
      let shown = false;
      const notice = window.setTimeout(() => {
        shown = true;
        if (alive.current) set_late((n) => n + 1);
      }, FILE_WAIT_NOTICE_MS);
      return run(pending).finally(() => {
        window.clearTimeout(notice);
        if (shown && alive.current) set_late((n) => n - 1);
      });
    },
    [run],
  );
  return { waiting: late > 0, change };
}

/** What a change that waits for another program's save says meanwhile. */
export function FileWaitNotice() {
  return (
    <p className="mt-3 text-[12px] text-muted" role="status" data-file-waiting="">
      설정 파일을 고치는 중입니다. 다른 프로그램이 이 파일을 저장하고 있으면 끝나기를 몇 초까지 기다립니다…
    </p>
  );
}
