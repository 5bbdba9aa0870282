import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_toast_store } from './toasts';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const texts = (s: ReturnType<typeof create_toast_store>) => s.store.get().map((t) => t.text);

describe('toast store', () => {
  it('numbers toasts from 1 and keeps at most five, dropping the oldest with its timer', () => {
    const s = create_toast_store();
    const ids = ['a', 'b', 'c', 'd', 'e', 'f'].map((text) => s.show_toast({ text, sticky: text !== 'a' }));
    expect(ids).toEqual([1, 2, 3, 4, 5, 6]);
    expect(texts(s)).toEqual(['b', 'c', 'd', 'e', 'f']);
    // The pushed-out toast's timer must not fire into the list later.
    const seen: string[][] = [];
    s.store.subscribe(() => seen.push(texts(s)));
    vi.advanceTimersByTime(60_000);
    expect(seen).toEqual([]);
  });

  it('a toast with a key replaces every toast with that key', () => {
    const s = create_toast_store();
    s.show_toast({ text: 'one', key: 'limit:day:1' });
    s.show_toast({ text: 'other' });
    s.show_toast({ text: 'two', key: 'limit:day:1', sticky: true });
    expect(texts(s)).toEqual(['other', 'two']);
    vi.advanceTimersByTime(5000);
    expect(texts(s)).toEqual(['two']);
  });

  it('closes plain toasts after 5 s, those with an action after 8 s, sticky ones never', () => {
    const s = create_toast_store();
    s.show_toast({ text: 'plain' });
    s.show_toast({ text: 'action', action: { label: '보기', run: () => undefined } });
    s.show_toast({ text: 'sticky', sticky: true });
    vi.advanceTimersByTime(4999);
    expect(texts(s)).toEqual(['plain', 'action', 'sticky']);
    vi.advanceTimersByTime(1);
    expect(texts(s)).toEqual(['action', 'sticky']);
    vi.advanceTimersByTime(3000);
    expect(texts(s)).toEqual(['sticky']);
    vi.advanceTimersByTime(3_600_000);
    expect(texts(s)).toEqual(['sticky']);
  });

  it('while hovered nothing closes; after leaving each closes within 1.5 s', () => {
    const s = create_toast_store();
    s.show_toast({ text: 'a' });
    vi.advanceTimersByTime(2000);
    s.show_toast({ text: 'b', action: { label: 'x', run: () => undefined } });
    s.set_toast_hover(true);
    vi.advanceTimersByTime(30_000);
    expect(texts(s)).toEqual(['a', 'b']);
    s.set_toast_hover(false);
    vi.advanceTimersByTime(1500);
    expect(texts(s)).toEqual([]);
  });

  it('a toast whose time has not come yet keeps its own time after hovering', () => {
    const s = create_toast_store();
    s.set_toast_hover(true);
    s.show_toast({ text: 'a' });
    vi.advanceTimersByTime(1000);
    s.set_toast_hover(false);
    vi.advanceTimersByTime(3999);
    expect(texts(s)).toEqual(['a']);
    vi.advanceTimersByTime(1);
    expect(texts(s)).toEqual([]);
  });

  it('dismiss closes one toast, or all without an id', () => {
    const s = create_toast_store();
    const a = s.show_toast({ text: 'a' });
    s.show_toast({ text: 'b', sticky: true });
    s.show_toast({ text: 'c' });
    s.dismiss_toast(a);
    expect(texts(s)).toEqual(['b', 'c']);
    s.dismiss_toast();
    expect(texts(s)).toEqual([]);
    vi.advanceTimersByTime(10_000);
    expect(texts(s)).toEqual([]);
  });
});
