import { describe, expect, it, vi } from 'vitest';
import { create_zoom_store, zoom_key_action } from './zoom';
import type { ZoomKey } from './zoom';

function memory_storage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

function setup(stored: Record<string, string> = {}, label = 'main') {
  const storage = memory_storage(stored);
  const calls: number[] = [];
  const zoom = create_zoom_store();
  const web = vi.fn(async (factor: number) => {
    calls.push(factor);
  });
  const errors = vi.fn();
  const target = new EventTarget();
  zoom.install_zoom({ label, storage, set_webview_zoom: web, log_error: errors, key_target: target });
  return { zoom, storage, calls, web, errors, target };
}

function press(target: EventTarget, init: Partial<ZoomKey> & { key: string }) {
  const e = new Event('keydown', { cancelable: true }) as Event & ZoomKey;
  Object.assign(e, { ctrlKey: true, metaKey: false, altKey: false, isComposing: false, keyCode: 0, ...init });
  target.dispatchEvent(e);
  return e.defaultPrevented;
}

describe('zoom store', () => {
  it.each([
    [{}, 100],
    [{ 'kelto.zoom.main': '250' }, 100],
    [{ 'kelto.zoom.main': '69' }, 100],
    [{ 'kelto.zoom.main': 'abc' }, 100],
    [{ 'kelto.zoom.main': '' }, 100],
    [{ 'kelto.zoom.main': '130' }, 130],
    [{ 'kelto.zoom.main': '70' }, 70],
    [{ 'kelto.zoom.main': '200' }, 200],
    [{ 'kelto.zoom.popover': '150' }, 100],
  ])('stored %j starts at %i and applies it once', async (stored, start) => {
    const { zoom, calls } = setup(stored);
    expect(zoom.store.get()).toBe(start);
    await zoom.settled();
    expect(calls).toEqual([start / 100]);
  });

  it('keeps each window under its own key', async () => {
    const { zoom, storage } = setup({ 'kelto.zoom.main': '120' }, 'popover');
    expect(zoom.store.get()).toBe(100);
    zoom.set_zoom(150);
    await zoom.settled();
    expect(storage.data.get('kelto.zoom.popover')).toBe('150');
    expect(storage.data.get('kelto.zoom.main')).toBe('120');
  });

  it('three quick Ctrl+ presses apply 110, 120, 130 one after the other', async () => {
    const { zoom, calls, target, storage } = setup();
    await zoom.settled();
    expect(press(target, { key: '=' })).toBe(true);
    expect(press(target, { key: '+' })).toBe(true);
    expect(press(target, { key: '=' })).toBe(true);
    expect(zoom.store.get()).toBe(100);
    await zoom.settled();
    expect(calls).toEqual([1, 1.1, 1.2, 1.3]);
    expect(zoom.store.get()).toBe(130);
    expect(storage.data.get('kelto.zoom.main')).toBe('130');
  });

  it('stays within 70..200 and resets with Ctrl+0', async () => {
    const { zoom, target } = setup({ 'kelto.zoom.main': '200' });
    press(target, { key: '=' });
    await zoom.settled();
    expect(zoom.store.get()).toBe(200);
    zoom.set_zoom(70);
    press(target, { key: '-' });
    await zoom.settled();
    expect(zoom.store.get()).toBe(70);
    press(target, { key: '0' });
    await zoom.settled();
    expect(zoom.store.get()).toBe(100);
  });

  it.each([
    [{ key: '=', ctrlKey: false }],
    [{ key: '=', altKey: true }],
    [{ key: '=', metaKey: true }],
    [{ key: '=', isComposing: true }],
    [{ key: '=', keyCode: 229 }],
    [{ key: '5' }],
    [{ key: 'a' }],
  ])('leaves %j alone', async (init) => {
    const { zoom, calls, target } = setup();
    await zoom.settled();
    expect(press(target, init)).toBe(false);
    await zoom.settled();
    expect(calls).toEqual([1]);
  });

  it('ignores values that are not finite numbers, and everything before install', async () => {
    const fresh = create_zoom_store();
    fresh.set_zoom(150);
    expect(fresh.store.get()).toBe(100);
    const { zoom, calls } = setup();
    zoom.set_zoom(Number.NaN);
    zoom.set_zoom(Infinity);
    zoom.set_zoom('120' as unknown as number);
    await zoom.settled();
    expect(calls).toEqual([1]);
  });

  it('a refused zoom keeps the last one, logs, and the next step starts from it', async () => {
    const { zoom, web, errors, target, storage } = setup();
    await zoom.settled();
    web.mockImplementationOnce(async () => {
      throw 'not allowed';
    });
    press(target, { key: '=' });
    await zoom.settled();
    expect(zoom.store.get()).toBe(100);
    expect(errors).toHaveBeenCalledWith('Could not set page zoom', 'not allowed');
    expect(storage.data.has('kelto.zoom.main')).toBe(true);
    expect(storage.data.get('kelto.zoom.main')).toBe('100');
    press(target, { key: '=' });
    await zoom.settled();
    expect(zoom.store.get()).toBe(110);
  });

  it('storage that throws is ignored', async () => {
    const zoom = create_zoom_store();
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    zoom.install_zoom({ label: 'main', storage: broken, set_webview_zoom: async () => null, log_error: () => undefined, key_target: null });
    zoom.set_zoom(120);
    await zoom.settled();
    expect(zoom.store.get()).toBe(120);
  });

  it('the clean-up removes the keyboard handler and the requests', async () => {
    const zoom = create_zoom_store();
    const target = new EventTarget();
    const web = vi.fn(async () => null);
    const off = zoom.install_zoom({ label: 'main', storage: null, set_webview_zoom: web, log_error: () => undefined, key_target: target });
    off();
    expect(press(target, { key: '=' })).toBe(false);
    zoom.set_zoom(150);
    await zoom.settled();
    expect(web).toHaveBeenCalledTimes(1);
  });
});

describe('zoom_key_action', () => {
  it.each([
    [{ key: '+', ctrlKey: true, metaKey: false, altKey: false }, 'in'],
    [{ key: '-', ctrlKey: true, metaKey: false, altKey: false }, 'out'],
    [{ key: '0', ctrlKey: true, metaKey: false, altKey: false }, 'reset'],
    [{ key: '0', ctrlKey: false, metaKey: true, altKey: false }, null],
  ] as const)('%j', (e, out) => {
    expect(zoom_key_action(e)).toBe(out);
  });
});
