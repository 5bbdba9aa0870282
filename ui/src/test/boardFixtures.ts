// Board records for tests: an entry with every member, overridable.
import type { Board, BoardEntry, WorktreeGroup } from '../bridge/types';

export const MIN = 60_000;
export const NOW = 1_750_000_000_000;

export function entry(over: Partial<BoardEntry> = {}): BoardEntry {
  return {
    agent: 'claude',
    session: 's1',
    state: 'running',
    needs_ack: false,
    turn_done_at: null,
    pending: null,
    subagents: [],
    first_event_at: NOW - 60 * MIN,
    last_event_at: NOW - MIN,
    cwd: null,
    log: null,
    term_program: null,
    term_pane: null,
    state_since: NOW - 5 * MIN,
    turn_started_at: null,
    turn_errors: 0,
    title: 't',
    alive: null,
    stale: false,
    last_prompt: null,
    model: null,
    context_percent: null,
    context_tokens: null,
    ask: null,
    ...over,
  };
}

export function group(root: string, entries: BoardEntry[], over: Partial<WorktreeGroup> = {}): WorktreeGroup {
  return { root, branch: 'main', dirty: 0, entries, ...over };
}

export function board(worktrees: WorktreeGroup[], now = NOW): Board {
  return { now, worktrees, counters: { bad_lines: 0, orphan_events: 0, unknown_events: {}, from_registry_only: 0 } };
}

export { deferred, flush } from './async';
