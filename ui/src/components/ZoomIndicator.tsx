// Shows the zoom for a moment after it changes; a click restores 100 %.
import { useEffect, useRef, useState } from 'react';
import { set_zoom, use_zoom, ZOOM_DEFAULT } from '../stores/zoom';

export const ZOOM_INDICATOR_MS = 1500;

export function ZoomIndicator() {
  const zoom = use_zoom();
  const [shown, set_shown] = useState(false);
  const first = useRef<number | null>(zoom);
  const hovered = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const arm = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (!hovered.current) set_shown(false);
    }, ZOOM_INDICATOR_MS);
  };

  useEffect(() => {
    if (first.current !== null && zoom === first.current) return;
    first.current = null;
    set_shown(true);
    arm();
  }, [zoom]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const text = `${zoom}%${zoom === ZOOM_DEFAULT ? ' · 기본' : ''}`;
  return (
    <button
      type="button"
      data-zoom-indicator=""
      data-shown={shown ? 'true' : 'false'}
      title="기본 크기 100%로 복원 (Ctrl+0)"
      aria-label={`화면 배율 ${zoom}%. 기본 크기 100%로 복원`}
      aria-hidden={!shown}
      tabIndex={shown ? 0 : -1}
      onClick={() => set_zoom(ZOOM_DEFAULT)}
      onMouseEnter={() => {
        hovered.current = true;
        clearTimeout(timer.current);
      }}
      onMouseLeave={() => {
        hovered.current = false;
        if (shown) arm();
      }}
      className={`print-hidden fixed bottom-3 right-3 z-50 rounded-md border border-line bg-elevated px-2.5 py-1 text-[12px] text-fg shadow-sm ${
        shown
          ? 'opacity-100 transition-opacity duration-fast ease-calm'
          : 'pointer-events-none opacity-0 transition-opacity duration-300'
      }`}
    >
      {text}
    </button>
  );
}
