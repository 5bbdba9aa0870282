import { describe, expect, it } from 'vitest';
import { create_show_cost_store } from './showCost';
import { clear_view_memory, read_view_memory, write_view_memory } from './viewMemory';

describe('view memory', () => {
  it('gives the default until set, keeps values and functions of the old value, and forgets on a new page', () => {
    expect(read_view_memory('usage.span', 1)).toBe(1);
    write_view_memory('usage.span', 7, 1);
    expect(read_view_memory('usage.span', 1)).toBe(7);
    write_view_memory<number>('usage.span', (old) => old * 2, 1);
    expect(read_view_memory('usage.span', 1)).toBe(14);
    write_view_memory<string | null>('status.open', null, 'x');
    expect(read_view_memory<string | null>('status.open', 'x')).toBeNull();
    clear_view_memory();
    expect(read_view_memory('usage.span', 1)).toBe(1);
  });
});

describe('show-cost store', () => {
  it('starts true and takes the setting from one read', async () => {
    let reads = 0;
    const s = create_show_cost_store(async () => {
      reads++;
      return { settings: { show_cost: false } };
    });
    expect(s.store.get()).toBe(true);
    await Promise.all([s.load(), s.load()]);
    await s.load();
    expect(reads).toBe(1);
    expect(s.store.get()).toBe(false);
  });

  it('a failed read leaves costs shown in USD', async () => {
    const s = create_show_cost_store(() => Promise.reject('settings.json: bad JSON'));
    await s.load();
    expect(s.store.get()).toBe(true);
  });

  it('the switch wins over a read still on its way', async () => {
    let answer!: (v: { settings: { show_cost: boolean } }) => void;
    const s = create_show_cost_store(() => new Promise((r) => (answer = r)));
    const loading = s.load();
    s.set_show_cost(false);
    answer({ settings: { show_cost: true } });
    await loading;
    expect(s.store.get()).toBe(false);
  });
});
