// A choice among a few options, used like a native select: a button that
// shows the chosen option and opens a list of them. The page draws the list
// itself because the web engine draws a native select's open list with its
// own highlight colour, which neither the page nor the shell can change;
// this one highlights in the theme's accent.
//
// The keyboard focus stays on the button while the list is open (the
// highlighted option is its active descendant), so Tab goes on from the
// button as it would from a select, and closing leaves the focus on it.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import type { CSSProperties, KeyboardEvent as ReactKeyboardEvent } from 'react';
import { enabled_option_key, typed_option } from '../lib/listKeys';
import { Icon } from './Icon';

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

/** Room kept between the list and the window's edges, and between it and the button. */
const EDGE = 4;
const GAP = 2;

/**
 * Where the open list goes: below the button when it fits there or there is
 * more room below than above, else above it; never past the window, as tall
 * as the room on its side allows (it scrolls within), as wide as the button
 * at least and moved left if it would run past the right edge.
 */
export function list_place(
  button: { top: number; bottom: number; left: number; width: number },
  list: { height: number; width: number },
  view: { width: number; height: number },
): CSSProperties {
  const below = view.height - button.bottom - GAP - EDGE;
  const above = button.top - GAP - EDGE;
  const width = Math.min(Math.max(list.width, button.width), view.width - 2 * EDGE);
  const left = Math.max(EDGE, Math.min(button.left, view.width - EDGE - width));
  const place: CSSProperties = { left, minWidth: Math.min(button.width, width), maxWidth: view.width - 2 * EDGE };
  if (list.height <= below || below >= above) return { ...place, top: button.bottom + GAP, maxHeight: Math.max(below, 0) };
  return { ...place, bottom: view.height - button.top + GAP, maxHeight: Math.max(above, 0) };
}

export function SelectMenu({
  label,
  value,
  options,
  onChange,
  disabled = false,
  className = '',
}: {
  /** The accessible name, as the field's label. */
  label: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  /** The button's look (the screen's field style and width). */
  className?: string;
}) {
  const id = useId();
  const list_id = `${id}list`;
  const option_id = (i: number) => `${id}option-${i}`;
  const [open, set_open] = useState(false);
  const [active, set_active] = useState(-1);
  const [place, set_place] = useState<CSSProperties | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const chosen = options.findIndex((o) => o.value === value);
  const off = options.map((o) => o.disabled === true);
  const labels = options.map((o) => o.label);

  const close = () => {
    set_open(false);
    set_place(null);
  };
  const show = (at: number) => {
    set_active(at);
    set_open(true);
  };
  const choose = (i: number) => {
    const o = options[i];
    if (!o || o.disabled) return;
    close();
    button.current?.focus({ preventScroll: true });
    if (o.value !== value) onChange(o.value);
  };

  // A list opened, or its window or page moved: place it beside the button.
  useLayoutEffect(() => {
    if (!open || !button.current || !list.current) return;
    const r = button.current.getBoundingClientRect();
    const el = list.current;
    set_place(
      list_place(
        r,
        { height: el.scrollHeight + (el.offsetHeight - el.clientHeight), width: el.scrollWidth },
        { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
      ),
    );
  }, [open]);

  // The highlighted option stays in sight, scrolling the list only.
  useLayoutEffect(() => {
    const el = list.current;
    const row = el?.children[active] as HTMLElement | undefined;
    if (!el || !row || !place) return;
    if (row.offsetTop < el.scrollTop) el.scrollTop = row.offsetTop;
    else if (row.offsetTop + row.offsetHeight > el.scrollTop + el.clientHeight)
      el.scrollTop = row.offsetTop + row.offsetHeight - el.clientHeight;
  }, [active, place]);

  // A press outside, the page scrolling under the list or the window
  // changing size closes it, as with a select.
  useEffect(() => {
    if (!open) return;
    const on_down = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) close();
    };
    const on_scroll = (e: Event) => {
      if (e.target !== list.current) close();
    };
    window.addEventListener('mousedown', on_down, true);
    window.addEventListener('scroll', on_scroll, true);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('mousedown', on_down, true);
      window.removeEventListener('scroll', on_scroll, true);
      window.removeEventListener('resize', close);
    };
  }, [open]);

  useEffect(() => {
    if (disabled) close();
  }, [disabled]);

  const rows_in_sight = () => {
    const el = list.current;
    const row = el?.children[Math.max(active, 0)] as HTMLElement | undefined;
    return el && row ? Math.floor(el.clientHeight / (row.offsetHeight || 1)) : 1;
  };

  const on_key = (e: ReactKeyboardEvent<HTMLButtonElement>) => {
    if (e.ctrlKey || e.metaKey) return;
    const handled = () => {
      e.preventDefault();
      // Escape and the other keys of an open list are its own, not the screen's.
      e.stopPropagation();
    };
    if (!open) {
      if (e.key === 'Enter' || e.key === ' ' || e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        handled();
        show(chosen >= 0 && !off[chosen] ? chosen : enabled_option_key(off, -1, 'ArrowDown', 1) ?? -1);
      } else if (e.key === 'Home' || e.key === 'End') {
        handled();
        show(enabled_option_key(off, chosen, e.key, 1) ?? -1);
      } else if (e.key.length === 1 && !e.altKey) {
        const hit = typed_option(labels, off, chosen, e.key);
        if (hit !== null) {
          handled();
          show(hit);
        }
      }
      return;
    }
    if (e.key === 'Escape') {
      handled();
      close();
    } else if (e.key === 'Enter' || e.key === ' ' || (e.altKey && e.key === 'ArrowUp')) {
      handled();
      if (active >= 0) choose(active);
      else close();
    } else if (e.key === 'Tab') {
      // The focus goes on from the button; nothing is chosen.
      close();
    } else if (e.altKey) {
      return;
    } else if (e.key.length === 1) {
      handled();
      const hit = typed_option(labels, off, active, e.key);
      if (hit !== null) set_active(hit);
    } else {
      const next = enabled_option_key(off, active, e.key, rows_in_sight());
      if (next !== null) {
        handled();
        set_active(next);
      }
    }
  };

  return (
    <div ref={box} className="relative inline-block max-w-full align-top">
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={list_id}
        aria-activedescendant={open && active >= 0 ? option_id(active) : undefined}
        disabled={disabled}
        data-value={value}
        className={`${className} inline-flex max-w-full items-center justify-between gap-2 text-left`}
        onClick={() => (open ? close() : show(chosen >= 0 && !off[chosen] ? chosen : -1))}
        onKeyDown={on_key}
        onBlur={() => close()}
      >
        <span className="min-w-0 truncate">{chosen >= 0 ? options[chosen].label : value}</span>
        <Icon name="chevronDown" size={12} className="shrink-0 text-muted" />
      </button>
      <ul
        ref={list}
        id={list_id}
        role="listbox"
        aria-label={label}
        hidden={!open}
        // A press in the list keeps the focus on the button.
        onMouseDown={(e) => e.preventDefault()}
        style={place ?? { left: 0, top: 0, visibility: 'hidden' }}
        className="fixed z-50 overflow-y-auto overscroll-contain rounded-md border border-line bg-elevated py-1 text-[12.5px] shadow-lg"
      >
        {options.map((o, i) => (
          <li
            key={o.value}
            id={option_id(i)}
            role="option"
            aria-selected={i === chosen}
            aria-disabled={o.disabled ? true : undefined}
            data-value={o.value}
            data-active={i === active ? '' : undefined}
            onMouseMove={() => !o.disabled && i !== active && set_active(i)}
            onClick={() => choose(i)}
            className={`flex cursor-default items-center gap-2 whitespace-nowrap py-1 pl-2 pr-3 ${
              o.disabled ? 'text-faint opacity-60' : i === active ? 'bg-accent text-on-accent' : 'text-fg'
            }`}
          >
            <Icon name="check" size={12} className={`shrink-0 ${i === chosen ? '' : 'invisible'}`} />
            {o.label}
          </li>
        ))}
      </ul>
    </div>
  );
}
