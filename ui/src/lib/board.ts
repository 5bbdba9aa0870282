// Board-entry texts shared by the popover and the status board.
import type { BoardEntry, SessionState } from '../bridge/types';
import { format_waiting } from './format';

export const state_labels: Record<SessionState, string> = {
  permission: '허락 필요',
  question: '질문 있음',
  failed: '오류로 멈춤',
  turn_done: '완료',
  running: '작업 중',
  ended: '종료됨',
};

export const no_agent_text =
  'Claude Code(claude)도 Codex(codex)도 찾지 못해 요약을 만들 수 없습니다. 둘 중 하나를 설치하고 한 번 로그인해 주세요.';

/** A session that has not been asked anything yet. */
export const new_session_label = '새 세션';

type EntryState = Pick<BoardEntry, 'state' | 'needs_ack'>;

/**
 * A finished turn waits to be read once the session is done: while its
 * background work (a subagent, a shell) runs on, the session is working.
 */
function unread(entry: EntryState): boolean {
  return entry.needs_ack && entry.state !== 'running';
}

export function needs_attention(entry: EntryState): boolean {
  return entry.state === 'permission' || entry.state === 'question' || entry.state === 'failed' || unread(entry);
}

type LabelFields = 'state' | 'needs_ack' | 'pending' | 'ask' | 'turn_started_at' | 'turn_done_at' | 'last_prompt';

export function state_label(entry: Pick<BoardEntry, LabelFields>): string {
  const fresh =
    entry.state === 'turn_done' &&
    !entry.needs_ack &&
    entry.turn_started_at === null &&
    entry.turn_done_at === null &&
    !entry.last_prompt;
  let text = fresh ? new_session_label : (state_labels[entry.state] ?? entry.state);
  // A pending call may carry neither id nor name: say nothing rather than "null".
  const tool = entry.pending?.tool;
  if (entry.state === 'permission' && tool && !entry.ask) text += ` · ${tool}`;
  if (unread(entry) && entry.state !== 'failed') text += ' · 안 읽음';
  return text;
}

export interface WaitInfo {
  text: string;
  long: boolean;
}

const LONG_WAIT_MS = 10 * 60_000;

export function wait_info(
  entry: Pick<BoardEntry, 'state' | 'state_since' | 'turn_started_at'>,
  now: number,
): WaitInfo | null {
  if (entry.state === 'permission' || entry.state === 'question') {
    return { text: format_waiting(now, entry.state_since), long: now - entry.state_since >= LONG_WAIT_MS };
  }
  if (entry.state === 'running') {
    return { text: format_waiting(now, entry.turn_started_at ?? entry.state_since), long: false };
  }
  return null;
}
