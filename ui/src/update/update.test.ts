import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_update_flow, parse_release_notes } from './update';
import type { DownloadEvent, UpdatePlugin } from './update';

function fake_plugin(over: Partial<UpdatePlugin> = {}): UpdatePlugin {
  return {
    check: async () => ({ version: '0.2.0', notes: '- 빨라졌습니다\n- 고쳤습니다\n그 밖의 작은 수정' }),
    download_and_install: async () => undefined,
    restart: async () => undefined,
    ...over,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('parse_release_notes', () => {
  it.each([
    ['- a\n- b\nplain', { items: ['a', 'b'], rest: 'plain' }],
    ['  \n \t\n', { items: [], rest: null }],
    ['• 점\n* 별\n-붙음\nx', { items: ['점', '별'], rest: '-붙음 x' }],
    [null, { items: [], rest: null }],
  ])('%j', (notes, want) => {
    expect(parse_release_notes(notes)).toEqual(want);
  });
});

describe('check_for_update', () => {
  it('opens the dialog with the offer, or leaves the state alone', async () => {
    const flow = create_update_flow(() => fake_plugin());
    await expect(flow.check_for_update()).resolves.toBe('found');
    expect(flow.store.get()).toMatchObject({ status: 'available', open: true, version: '0.2.0', progress: null });

    const latest = create_update_flow(() => fake_plugin({ check: async () => null }));
    await expect(latest.check_for_update()).resolves.toBe('latest');
    expect(latest.store.get().status).toBe('idle');

    const broken = create_update_flow(() => fake_plugin({ check: async () => Promise.reject('tls') }));
    await expect(broken.check_for_update()).resolves.toBe('unreachable');
    expect(broken.store.get().open).toBe(false);

    // A copy built without an update address is not a network failure.
    const plain = create_update_flow(() => fake_plugin({ check: async () => 'not_updating' as const }));
    await expect(plain.check_for_update()).resolves.toBe('not_updating');
    expect(plain.store.get()).toMatchObject({ status: 'idle', open: false });
  });

  it('answers unreachable after 5 s without an answer', async () => {
    const flow = create_update_flow(() => fake_plugin({ check: () => new Promise(() => undefined) }));
    const answer = flow.check_for_update();
    await vi.advanceTimersByTimeAsync(4999);
    let settled = false;
    void answer.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(answer).resolves.toBe('unreachable');
  });

  it('white-space notes count as none; checks repeat daily only while idle', async () => {
    const check = vi.fn(async () => ({ version: '0.2.0', notes: '  \n ' }));
    const flow = create_update_flow(() => fake_plugin({ check }));
    const stop = flow.start_update_checks();
    await vi.advanceTimersByTimeAsync(0);
    expect(check).toHaveBeenCalledTimes(1);
    expect(flow.store.get().notes).toBeNull();
    await vi.advanceTimersByTimeAsync(86_400_000);
    expect(check).toHaveBeenCalledTimes(1); // not idle any more
    flow.close_update_dialog();
    expect(flow.store.get()).toMatchObject({ status: 'available', open: false });
    flow.open_update_dialog();
    expect(flow.store.get().open).toBe(true);
    stop();
  });
});

describe('a copy that cannot replace itself', () => {
  it('offers the version with the reason and never starts an install', async () => {
    const download_and_install = vi.fn(async () => undefined);
    const manual = '이 kelto는 스스로 업데이트할 수 없습니다: 목록이 없습니다. 새 버전은 https://h/k.tar.gz에서 받으세요.';
    const flow = create_update_flow(() =>
      fake_plugin({ check: async () => ({ version: '0.2.0', notes: null, manual }), download_and_install }),
    );
    await expect(flow.check_for_update()).resolves.toBe('found');
    expect(flow.store.get()).toMatchObject({ status: 'available', open: true, version: '0.2.0', manual });
    await flow.install_update();
    expect(download_and_install).not.toHaveBeenCalled();
    expect(flow.store.get().status).toBe('available');
  });
});

describe('install_update', () => {
  it('a small update still works for about 2.6 s, the bar growing with time, then restarts', async () => {
    const restart = vi.fn(async () => undefined);
    const flow = create_update_flow(() =>
      fake_plugin({
        download_and_install: async (on: (e: DownloadEvent) => void) => {
          on({ event: 'Started', data: { contentLength: 4000 } });
          on({ event: 'Progress', data: { chunkLength: 4000 } });
          on({ event: 'Finished' });
        },
        restart,
      }),
    );
    await flow.check_for_update();
    const done = flow.install_update();
    expect(flow.store.get()).toMatchObject({ status: 'working', progress: 0 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(flow.store.get().progress).toBeCloseTo(0.4, 1);
    await vi.advanceTimersByTimeAsync(1550);
    expect(flow.store.get().status).toBe('working');
    await vi.advanceTimersByTimeAsync(60);
    expect(flow.store.get()).toMatchObject({ status: 'restarting', progress: 1 });
    expect(restart).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1200);
    await done;
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('without a known length the bar stays at 0 until the download ends', async () => {
    let finish!: () => void;
    const flow = create_update_flow(() =>
      fake_plugin({
        download_and_install: (on) =>
          new Promise<void>((resolve) => {
            on({ event: 'Started', data: { contentLength: null } });
            on({ event: 'Progress', data: { chunkLength: 100 } });
            finish = resolve;
          }),
      }),
    );
    await flow.check_for_update();
    const done = flow.install_update();
    await vi.advanceTimersByTimeAsync(5000);
    expect(flow.store.get().progress).toBe(0);
    finish();
    await vi.advanceTimersByTimeAsync(100);
    expect(flow.store.get().status).toBe('restarting');
    await vi.advanceTimersByTimeAsync(1200);
    await done;
  });

  it('a failed install offers the manual download; a failed restart closes the dialog', async () => {
    const reason = '새 버전의 서명을 확인하지 못해 설치하지 않았습니다: 패키지 서명이 맞지 않습니다';
    const failing = create_update_flow(() => fake_plugin({ download_and_install: async () => Promise.reject(reason) }));
    await failing.check_for_update();
    await failing.install_update();
    expect(failing.store.get()).toMatchObject({ status: 'failed', progress: null, open: true, reason });
    // The next offer starts without the old reason.
    failing.close_update_dialog();
    await failing.check_for_update();
    expect(failing.store.get().reason).toBe(null);
    expect(vi.getTimerCount()).toBe(0); // the ticker stopped

    const no_restart = create_update_flow(() => fake_plugin({ restart: async () => Promise.reject('x') }));
    await no_restart.check_for_update();
    const done = no_restart.install_update();
    await vi.advanceTimersByTimeAsync(4000);
    await done;
    expect(no_restart.store.get()).toMatchObject({ status: 'idle', open: false });
  });

  it('a check while working answers found without asking the updater', async () => {
    const check = vi.fn(async () => ({ version: '0.2.0', notes: null }));
    const flow = create_update_flow(() => fake_plugin({ check, download_and_install: () => new Promise(() => undefined) }));
    await flow.check_for_update();
    void flow.install_update();
    await expect(flow.check_for_update()).resolves.toBe('found');
    expect(check).toHaveBeenCalledTimes(1);
  });
});
