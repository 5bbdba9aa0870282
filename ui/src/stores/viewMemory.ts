// View state that outlives a screen but not the page: which row is open,
// which tab was last chosen. Each window's page has its own.
import { useCallback, useSyncExternalStore } from 'react';

const memory = new Map<string, unknown>();
const listeners = new Set<() => void>();
let version = 0;

function subscribe(l: () => void) {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

export function read_view_memory<T>(key: string, fallback: T): T {
  return memory.has(key) ? (memory.get(key) as T) : fallback;
}

export function write_view_memory<T>(key: string, next: T | ((old: T) => T), fallback: T): void {
  const old = read_view_memory(key, fallback);
  const value = typeof next === 'function' ? (next as (o: T) => T)(old) : next;
  memory.set(key, value);
  version++;
  for (const l of [...listeners]) l();
}

/** For tests: the state of a fresh page. */
export function clear_view_memory(): void {
  memory.clear();
  version++;
}

export function use_view_memory<T>(key: string, fallback: T): [T, (next: T | ((old: T) => T)) => void] {
  useSyncExternalStore(subscribe, () => version, () => version);
  const value = read_view_memory(key, fallback);
  const set = useCallback((next: T | ((old: T) => T)) => write_view_memory(key, next, fallback), [key, fallback]);
  return [value, set];
}
