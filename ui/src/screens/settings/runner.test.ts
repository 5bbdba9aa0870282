import { describe, expect, it } from 'vitest';
import type { SettingsView } from '../../bridge/types';
import { create_settings_runner } from './runner';
import { deferred } from '../../test/async';

const answer = (provider: string) => ({ settings: { provider } }) as unknown as SettingsView;

function sink() {
  const log = { views: [] as string[], errors: [] as Array<string | null>, busy: [] as boolean[] };
  const run = create_settings_runner({
    view: (v) => log.views.push(v.settings.provider),
    error: (e) => log.errors.push(e),
    busy: (b) => log.busy.push(b),
  });
  return { log, run };
}

describe('settings runner', () => {
  it('applies an answer, and on failure keeps the view and leaves the text until the next change', async () => {
    const { log, run } = sink();
    await run(Promise.resolve(answer('codex')));
    expect(log.views).toEqual(['codex']);
    await run(Promise.reject('unknown provider gemini'));
    expect(log.views).toEqual(['codex']);
    expect(log.errors).toEqual([null, null, 'unknown provider gemini']);
    await run(Promise.resolve(answer('claude')));
    expect(log.errors.at(-1)).toBeNull();
    expect(log.busy).toEqual([true, false, true, false, true, false]);
  });

  it('applies an answer whose save may not last a power cut and leaves its warning', async () => {
    const { log, run } = sink();
    const warned = { ...answer('codex'), warning: '저장했지만 디스크에 다 기록되었는지 확인하지 못해, 전원이 나가면 잃을 수 있습니다: No space left on device' };
    await run(Promise.resolve(warned as SettingsView));
    expect(log.views).toEqual(['codex']);
    expect(log.errors).toEqual([null, warned.warning]);
    await run(Promise.resolve({ ...answer('claude'), warning: null } as unknown as SettingsView));
    expect(log.errors.at(-1)).toBeNull();
  });

  it('lets the change started last win when an older answer arrives after it', async () => {
    const { log, run } = sink();
    const first = deferred<SettingsView>();
    const second = deferred<SettingsView>();
    const a = run(first.promise);
    const b = run(second.promise);
    second.resolve(answer('second'));
    await b;
    // The first change is still open: busy stays on.
    expect(log.busy).toEqual([true, true]);
    first.resolve(answer('first'));
    await a;
    expect(log.views).toEqual(['second']);
    expect(log.busy).toEqual([true, true, false]);
  });

  it('applies both when they arrive in the order they were started', async () => {
    const { log, run } = sink();
    const first = deferred<SettingsView>();
    const second = deferred<SettingsView>();
    const a = run(first.promise);
    const b = run(second.promise);
    first.resolve(answer('first'));
    await a;
    second.resolve(answer('second'));
    await b;
    expect(log.views).toEqual(['first', 'second']);
  });

  it('shows the failure of an older change even after a newer one answered', async () => {
    const { log, run } = sink();
    const first = deferred<SettingsView>();
    const a = run(first.promise);
    await run(Promise.resolve(answer('second')));
    first.reject('folder must be an absolute path, got x');
    await a;
    expect(log.views).toEqual(['second']);
    expect(log.errors.at(-1)).toBe('folder must be an absolute path, got x');
  });
});
