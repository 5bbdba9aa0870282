import { describe, expect, it, vi } from 'vitest';
import { create_job_store, result_error } from './jobs';
import { deferred, flush } from '../test/async';

describe('job store', () => {
  it('a second start with a running key joins the job and does not run the work again', async () => {
    const s = create_job_store(() => 1000);
    const work = deferred();
    const run = vi.fn(() => work.promise);
    const first = s.start_job('day:2025-03-10', '오늘 요약', run);
    const second = s.start_job('day:2025-03-10', '오늘 요약', run);
    expect(second).toBe(first);
    expect(run).toHaveBeenCalledTimes(1);
    expect(first.startedAt).toBe(1000);
    const ends = vi.fn();
    s.on_job_end(ends);
    work.resolve({ summary_error: null });
    await flush();
    expect(ends).toHaveBeenCalledTimes(1);
    expect(ends).toHaveBeenCalledWith(first, true, null);
    expect(s.running()).toEqual([]);
  });

  it('keeps running jobs in start order', () => {
    const s = create_job_store();
    s.start_job('a', 'A', () => new Promise(() => undefined));
    s.start_job('b', 'B', () => new Promise(() => undefined));
    expect(s.running().map((j) => j.key)).toEqual(['a', 'b']);
  });

  it.each([
    [{ summary_error: '' }, true, null],
    [{ summary_error: null }, true, null],
    [{ date: '2025-03-10' }, true, null],
    [7, true, null],
    [null, true, null],
    [{ summary_error: 'Claude Code 사용 한도에 걸렸습니다.' }, false, 'Claude Code 사용 한도에 걸렸습니다.'],
  ])('a result %j ends ok=%s', async (result, ok, error) => {
    const s = create_job_store();
    const ends = vi.fn();
    s.on_job_end(ends);
    const job = s.start_job('k', 'K', () => Promise.resolve(result));
    await flush();
    expect(ends).toHaveBeenCalledWith(job, ok, error);
    expect(result_error(result)).toBe(error);
  });

  it('a rejection ends the job with its text, the job still rejects, and nothing is left unhandled', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      const s = create_job_store();
      const order: string[] = [];
      s.store.subscribe(() => order.push(`change:${s.running().length}`));
      s.on_job_end((_job, ok, error) => order.push(`end:${ok}:${error}`));
      const job = s.start_job('suggestions', '제안 만들기', () => Promise.reject('에이전트를 찾지 못했습니다'));
      await flush();
      await flush();
      expect(order).toEqual(['change:1', 'change:0', 'end:false:에이전트를 찾지 못했습니다']);
      await expect(job.promise).rejects.toBe('에이전트를 찾지 못했습니다');
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });

  it('work that throws before it returns a promise fails the job', async () => {
    const s = create_job_store();
    const ends = vi.fn();
    s.on_job_end(ends);
    const job = s.start_job('backfill', '지난 30일 기록 모으기', () => {
      throw new Error('boom');
    });
    await flush();
    expect(ends).toHaveBeenCalledWith(job, false, 'boom');
    await expect(job.promise).rejects.toThrow('boom');
  });

  it('an end subscriber removed before the end is not called', async () => {
    const s = create_job_store();
    const ends = vi.fn();
    const off = s.on_job_end(ends);
    s.start_job('k', 'K', () => Promise.resolve(null));
    off();
    await flush();
    expect(ends).not.toHaveBeenCalled();
  });
});
