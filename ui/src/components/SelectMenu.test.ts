import { describe, expect, it } from 'vitest';
import { enabled_option_key, typed_option } from '../lib/listKeys';
import { list_place } from './SelectMenu';

describe('select list keys', () => {
  // Options 0..5; 1 and 5 disabled, as a select's disabled options are passed over.
  const off = [false, true, false, false, false, true];
  it.each([
    ['down from none takes the first', -1, 'ArrowDown', 0],
    ['down steps over a disabled option', 0, 'ArrowDown', 2],
    ['up steps over it the other way', 2, 'ArrowUp', 0],
    ['up at the top stays', 0, 'ArrowUp', 0],
    ['down onto a disabled last option stays on the last enabled', 4, 'ArrowDown', 4],
    ['End on a disabled last option takes the last enabled', 0, 'End', 4],
    ['Home', 4, 'Home', 0],
    ['PageDown by three lands past the disabled end, back on the last enabled', 2, 'PageDown', 4],
    ['PageUp by three from the fourth lands on a disabled one, and goes on up', 4, 'PageUp', 0],
    ['a key that is not the list’s', 2, 'x', null],
  ] as const)('%s', (_name, at, key, want) => {
    expect(enabled_option_key(off, at, key, 3)).toBe(want);
  });

  it('finds nothing in a list with every option disabled or none at all', () => {
    expect(enabled_option_key([true, true], -1, 'ArrowDown', 1)).toBeNull();
    expect(enabled_option_key([], -1, 'End', 1)).toBeNull();
  });

  it('types to the next option starting with a letter, round past the end, skipping disabled ones', () => {
    const labels = ['꺼짐', '07:00', '08:00', 'kelto 요약', 'Obsidian 노트', 'Kimi'];
    const dis = [false, false, false, false, true, false];
    expect(typed_option(labels, dis, -1, '0')).toBe(1);
    expect(typed_option(labels, dis, 1, '0')).toBe(2);
    expect(typed_option(labels, dis, 2, '0')).toBe(1);
    expect(typed_option(labels, dis, 0, 'K')).toBe(3);
    expect(typed_option(labels, dis, 3, 'k')).toBe(5);
    expect(typed_option(labels, dis, 0, '꺼')).toBe(0);
    expect(typed_option(labels, dis, 0, 'o')).toBeNull();
    expect(typed_option(labels, dis, 0, '')).toBeNull();
  });
});

describe('where the open list goes', () => {
  const button = { top: 100, bottom: 128, left: 40, width: 128 };
  it.each([
    ['below, when it fits', button, { height: 200, width: 100 }, { width: 720, height: 480 }, { top: 130, maxHeight: 346, left: 40 }],
    [
      'above, when it does not fit below and there is more room above',
      { ...button, top: 380, bottom: 408 },
      { height: 600, width: 100 },
      { width: 720, height: 480 },
      { bottom: 102, maxHeight: 374, left: 40 },
    ],
    [
      'below and scrolled, when neither side holds it and below has more room',
      button,
      { height: 600, width: 100 },
      { width: 360, height: 240 },
      { top: 130, maxHeight: 106, left: 40 },
    ],
    [
      'moved left to end inside the window, no wider than it',
      { ...button, left: 300 },
      { height: 50, width: 500 },
      { width: 360, height: 240 },
      { top: 130, left: 4, maxWidth: 352 },
    ],
  ] as const)('%s', (_name, b, list, view, want) => {
    const place = list_place(b, list, view);
    expect(place).toMatchObject(want);
    const height = Number(place.maxHeight);
    const top = place.top !== undefined ? Number(place.top) : view.height - Number(place.bottom) - height;
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top + height).toBeLessThanOrEqual(view.height);
  });
});
