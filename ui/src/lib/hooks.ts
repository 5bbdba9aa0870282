import { createContext, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { EnvironmentInfo } from '../bridge/types';

/** Whole seconds since `start`; 0 without a start. */
export function elapsed_seconds(start: number | null, now: number): number {
  return start === null ? 0 : Math.max(0, Math.floor((now - start) / 1000));
}

/** `elapsed_seconds`, re-evaluated every second while `start` is set. */
export function use_elapsed_seconds(start: number | null): number {
  const [now, set_now] = useState(() => Date.now());
  useEffect(() => {
    if (start === null) return;
    set_now(Date.now());
    const t = setInterval(() => set_now(Date.now()), 1000);
    return () => clearInterval(t);
  }, [start]);
  return elapsed_seconds(start, now);
}

/** The `environment` answer for the main window's screens; null until known. */
export const EnvironmentContext = createContext<EnvironmentInfo | null>(null);

/** Whether a media query holds, re-rendering when that changes. */
export function use_media(query: string): boolean {
  const subscribe = useCallback(
    (changed: () => void) => {
      const list = window.matchMedia(query);
      list.addEventListener('change', changed);
      return () => list.removeEventListener('change', changed);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => window.matchMedia(query).matches, () => false);
}
