import { describe, expect, it, vi } from 'vitest';
import type { Job } from './jobs';
import { handle_job_end, job_report, job_screen, leave_toast, report_job } from './jobEnds';
import type { JobEndContext, Screen } from './jobEnds';

const job = (key: string, label: string, startedAt = 1000): Job => ({ key, label, startedAt, promise: Promise.resolve() });

function context(screen: Screen) {
  const ctx = {
    now: () => 4000,
    screen: () => screen,
    show_toast: vi.fn(() => 1),
    track: vi.fn(),
    change_agent: vi.fn(),
    open_job: vi.fn(),
  } satisfies JobEndContext;
  return ctx;
}

describe('job keys', () => {
  it.each([
    ['day:2025-03-10', 'summary', { kind: 'day', date: '2025-03-10' }],
    ['week:2025-03-10', 'summary', { kind: 'week', date: '2025-03-10' }],
    ['month:2025-03', 'summary', { kind: 'month', date: '2025-03-01' }],
    ['backfill', 'projects', null],
    ['suggestions', 'projects', null],
    ['classify-blockers', 'projects', null],
  ])('%s', (key, screen, report) => {
    expect(job_screen(key)).toBe(screen);
    expect(job_report(key)).toEqual(report);
  });

  it.each([
    ['day', '2025-03-10', '2025-03-10', 'day:2025-03-10', '오늘 요약'],
    ['day', '2025-03-09', '2025-03-10', 'day:2025-03-09', '3월 9일 (일) 요약'],
    ['week', '2025-03-10', '2025-03-10', 'week:2025-03-10', '3월 10일 주 요약'],
    ['month', '2025-03-01', '2025-03-10', 'month:2025-03', '3월 요약'],
    ['month', '2025-12', '2025-03-10', 'month:2025-12', '12월 요약'],
  ] as const)('report_job(%s, %s)', (kind, date, today, key, label) => {
    expect(report_job(kind, date, today)).toEqual({ key, label });
  });
});

describe('job-end toasts', () => {
  it('a usage-limit failure shows the sticky limit toast even on its own screen', () => {
    const ctx = context('summary');
    const j = job('day:2025-03-10', '오늘 요약');
    handle_job_end(j, false, 'Claude Code 사용 한도에 걸렸습니다. 5시간 뒤에 다시 시도하세요.', ctx);
    expect(ctx.track).toHaveBeenCalledWith('summary_created', { kind: 'day', auto: false, ok: false, duration_ms: 3000 });
    expect(ctx.show_toast).toHaveBeenCalledTimes(1);
    const toast = ctx.show_toast.mock.calls[0] as unknown as [Parameters<JobEndContext['show_toast']>[0]];
    expect(toast[0]).toMatchObject({
      text: '오늘 요약을 만들지 못했습니다. Claude Code 사용 한도에 걸렸습니다.',
      key: 'limit:day:2025-03-10',
      sticky: true,
    });
    expect(toast[0].action?.label).toBe('에이전트 바꾸기');
    toast[0].action!.run();
    expect(ctx.change_agent).toHaveBeenCalled();
  });

  it.each([
    ['Codex 사용 한도에 걸렸습니다.', 'Codex 사용 한도에 걸렸습니다'],
    ['Claude Code 사용 한도에 걸렸습니다 사용 한도에 걸렸습니다', 'Claude Code 사용 한도에 걸렸습니다'],
  ])('the limit phrase of %j is %j', (error, phrase) => {
    const ctx = context('projects');
    handle_job_end(job('suggestions', '제안 만들기'), false, error, ctx);
    expect(ctx.show_toast).toHaveBeenCalledWith(expect.objectContaining({ text: `제안 만들기를 만들지 못했습니다. ${phrase}.` }));
    expect(ctx.track).not.toHaveBeenCalled();
  });

  it.each([
    // [screen open, ok, error, text or null]
    ['summary', true, null, null],
    ['summary', false, '실패', null],
    ['status', true, null, '오늘 요약이 준비됐습니다.'],
    ['status', false, '실패', '오늘 요약을 만들지 못했습니다.'],
    ['status', false, ' 사용 한도에 걸렸습니다.', '오늘 요약을 만들지 못했습니다.'],
  ] as const)('on %s, ok %s, error %j', (screen, ok, error, text) => {
    const ctx = context(screen);
    const j = job('day:2025-03-10', '오늘 요약');
    handle_job_end(j, ok, error, ctx);
    if (text === null) {
      expect(ctx.show_toast).not.toHaveBeenCalled();
      return;
    }
    expect(ctx.show_toast).toHaveBeenCalledWith(expect.objectContaining({ text }));
    const toast = (ctx.show_toast.mock.calls[0] as unknown as [{ sticky?: boolean; action: { label: string; run(): void } }])[0];
    expect(toast.sticky).toBeFalsy();
    expect(toast.action.label).toBe('보기');
    toast.action.run();
    expect(ctx.open_job).toHaveBeenCalledWith(j);
  });

  it('a successful suggestion run reads 제안 만들기가 준비됐습니다.', () => {
    const ctx = context('summary');
    handle_job_end(job('suggestions', '제안 만들기'), true, null, ctx);
    expect(ctx.show_toast).toHaveBeenCalledWith(expect.objectContaining({ text: '제안 만들기가 준비됐습니다.' }));
  });
});

describe('leave toast', () => {
  const jobs = [job('backfill', '지난 30일 기록 모으기'), job('day:2025-03-10', '오늘 요약'), job('week:2025-03-10', '3월 10일 주 요약')];

  it.each([
    ['summary', 'status', '오늘 요약은 계속 만들어집니다. 끝나면 저장되고 알려드립니다.'],
    ['projects', 'summary', '지난 30일 기록 모으기는 계속 만들어집니다. 끝나면 저장되고 알려드립니다.'],
    ['summary', 'summary', null],
    ['status', 'summary', null],
  ] as const)('%s to %s', (from, to, text) => {
    expect(leave_toast(jobs, from, to)).toEqual(text === null ? null : { text });
  });
});
