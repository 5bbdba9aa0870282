import { describe, expect, it, vi } from 'vitest';
import { create_analytics } from './analytics';
import type { AnalyticsClient } from './analytics';

function client() {
  return {
    capture: vi.fn(),
    opt_in_capturing: vi.fn(),
    opt_out_capturing: vi.fn(),
  } satisfies AnalyticsClient;
}

function setup(key: string, read: () => Promise<boolean>) {
  const c = client();
  const start = vi.fn(async () => c);
  const a = create_analytics({ key, start, read_allowed: read });
  return { a, c, start };
}

describe('analytics', () => {
  it('with analytics off in the settings the client is never started and nothing is sent', async () => {
    const { a, c, start } = setup('phc_test', async () => false);
    await a.track('app_opened', { version: '0.0.15' });
    await a.track('screen_viewed', { screen: 'summary' });
    expect(start).not.toHaveBeenCalled();
    expect(c.capture).not.toHaveBeenCalled();
  });

  it('a failed settings read counts as off', async () => {
    const { a, start } = setup('phc_test', () => Promise.reject('settings.json: bad JSON'));
    await a.track('app_opened', { version: '1' });
    expect(start).not.toHaveBeenCalled();
    expect(a.is_allowed()).toBe(false);
  });

  it('without a key nothing is ever started, even when allowed', async () => {
    const { a, start } = setup('', async () => true);
    await a.track('app_opened', { version: '1' });
    a.set_analytics(true);
    expect(start).not.toHaveBeenCalled();
  });

  it('reads the setting once, starts once, opts in without an opt-in event and sends', async () => {
    const read = vi.fn(async () => true);
    const { a, c, start } = setup('phc_test', read);
    await Promise.all([a.track('app_opened', { version: '1' }), a.track('screen_viewed', { screen: 'usage' })]);
    expect(read).toHaveBeenCalledTimes(1);
    expect(start).toHaveBeenCalledTimes(1);
    expect(c.opt_in_capturing).toHaveBeenCalledWith({ captureEventName: null });
    expect(c.capture.mock.calls).toEqual([
      ['app_opened', { version: '1' }],
      ['screen_viewed', { screen: 'usage' }],
    ]);
  });

  it('turning it on starts at once; turning it off stops sending without a reload', async () => {
    const { a, c, start } = setup('phc_test', async () => false);
    await a.track('app_opened', { version: '1' });
    a.set_analytics(true);
    expect(start).toHaveBeenCalledTimes(1);
    await a.track('screen_viewed', { screen: 'settings' });
    a.set_analytics(false);
    await a.track('screen_viewed', { screen: 'summary' });
    await Promise.resolve();
    expect(c.capture.mock.calls).toEqual([['screen_viewed', { screen: 'settings' }]]);
    expect(c.opt_out_capturing).toHaveBeenCalled();
    a.set_analytics(true);
    expect(start).toHaveBeenCalledTimes(1);
  });

  it('a client that fails to start or to send never breaks the page', async () => {
    const a = create_analytics({
      key: 'phc_test',
      start: () => Promise.reject(new Error('blocked')),
      read_allowed: async () => true,
    });
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(a.track('app_opened', { version: '1' })).resolves.toBeUndefined();
    const c = client();
    c.capture.mockImplementation(() => {
      throw new Error('quota');
    });
    const b = create_analytics({ key: 'phc_test', start: async () => c, read_allowed: async () => true });
    await expect(b.track('app_opened', { version: '1' })).resolves.toBeUndefined();
    err.mockRestore();
  });
});
