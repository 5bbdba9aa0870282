import { describe, expect, it } from 'vitest';
import type { BoardEntry } from '../bridge/types';
import { MIN, NOW, entry } from '../test/boardFixtures';
import { needs_attention, state_label, wait_info } from './board';

describe('needs_attention', () => {
  it.each([
    ['permission', false, true],
    ['question', false, true],
    ['failed', false, true],
    ['running', false, false],
    ['turn_done', false, false],
    ['turn_done', true, true],
    ['ended', true, true],
    ['ended', false, false],
    // A turn that ended with background work still running: working, read later.
    ['running', true, false],
  ] as const)('%s, needs_ack %s', (state, needs_ack, out) => {
    expect(needs_attention(entry({ state, needs_ack }))).toBe(out);
  });
});

describe('state_label', () => {
  it.each([
    [{ state: 'running' }, '작업 중'],
    [{ state: 'permission', pending: { tool_use: 'x', tool: 'Bash' } }, '허락 필요 · Bash'],
    [{ state: 'permission', pending: { tool_use: 'x', tool: 'Bash' }, ask: 'rm -rf build' }, '허락 필요'],
    // A pending call that carries neither id nor name adds nothing.
    [{ state: 'permission', pending: { tool_use: null, tool: null } }, '허락 필요'],
    [{ state: 'permission', pending: null }, '허락 필요'],
    [{ state: 'turn_done', needs_ack: true }, '완료 · 안 읽음'],
    [{ state: 'ended', needs_ack: true }, '종료됨 · 안 읽음'],
    [{ state: 'failed', needs_ack: true }, '오류로 멈춤'],
    [{ state: 'question' }, '질문 있음'],
    [{ state: 'running', needs_ack: true, turn_done_at: NOW - MIN }, '작업 중'],
    // Nothing asked yet: no turn, no prompt.
    [{ state: 'turn_done' }, '새 세션'],
    [{ state: 'turn_done', turn_done_at: NOW - MIN }, '완료'],
    [{ state: 'turn_done', turn_started_at: NOW - MIN }, '완료'],
    [{ state: 'turn_done', last_prompt: '빌드' }, '완료'],
  ] as const)('%j', (over, text) => {
    expect(state_label(entry(over as Partial<BoardEntry>))).toBe(text);
  });
});

describe('wait_info', () => {
  it.each([
    [{ state: 'permission', state_since: NOW - 9 * MIN }, { text: '9분째', long: false }],
    [{ state: 'question', state_since: NOW - 10 * MIN }, { text: '10분째', long: true }],
    [{ state: 'running', state_since: NOW - 90 * MIN, turn_started_at: NOW - 61 * MIN }, { text: '1시간 1분째', long: false }],
    [{ state: 'running', state_since: NOW - 30 * MIN, turn_started_at: null }, { text: '30분째', long: false }],
    [{ state: 'turn_done' }, null],
    [{ state: 'ended' }, null],
  ] as const)('%j', (over, out) => {
    expect(wait_info(entry(over as Partial<BoardEntry>), NOW)).toEqual(out);
  });
});
