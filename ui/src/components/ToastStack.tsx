// The stack of toasts at the bottom of the main window: the newest in front,
// two older ones peeking out behind it, all of them in a column on hover.
import { useLayoutEffect, useRef, useState } from 'react';
import { dismiss_toast, set_toast_hover, use_toasts } from '../stores/toasts';
import type { Toast } from '../stores/toasts';
import { KeepWhole } from './common';

const GAP = 8;
const PEEK = 2;

function ToastCard({ toast, hidden_content }: { toast: Toast; hidden_content: boolean }) {
  return (
    <div
      className={`flex items-start gap-3 rounded-lg border border-line bg-elevated px-3.5 py-2.5 shadow-lg transition-opacity duration-200 ease-out ${
        hidden_content ? 'opacity-0' : 'opacity-100'
      }`}
    >
      <p className="min-w-0 flex-1 break-words break-keep py-0.5 text-[12.5px]">
        <KeepWhole text={toast.text} />
      </p>
      {toast.action && (
        <button
          type="button"
          className="shrink-0 rounded-md px-2 py-0.5 text-[12.5px] font-medium text-fg hover:bg-fg/10"
          onClick={() => {
            toast.action!.run();
            dismiss_toast(toast.id);
          }}
        >
          {toast.action.label}
        </button>
      )}
      <button
        type="button"
        aria-label="닫기"
        className="shrink-0 rounded-md px-1.5 text-[14px] leading-6 text-muted hover:text-fg"
        onClick={() => dismiss_toast(toast.id)}
      >
        ×
      </button>
    </div>
  );
}

export function ToastStack() {
  const toasts = use_toasts();
  const [expanded, set_expanded] = useState(false);
  const [heights, set_heights] = useState<Record<number, number>>({});
  const nodes = useRef(new Map<number, HTMLDivElement>());

  // Measure every toast's natural height after each change.
  useLayoutEffect(() => {
    const next: Record<number, number> = {};
    for (const t of toasts) next[t.id] = nodes.current.get(t.id)?.offsetHeight ?? 0;
    const same =
      Object.keys(next).length === Object.keys(heights).length &&
      toasts.every((t) => heights[t.id] === next[t.id]);
    if (!same) set_heights(next);
  });

  // When the last toast goes while the stack is open, the pointer is no
  // longer over anything of ours.
  useLayoutEffect(() => {
    if (toasts.length === 0 && expanded) {
      set_expanded(false);
      set_toast_hover(false);
    }
  }, [toasts.length, expanded]);

  const newest_first = [...toasts].reverse();
  const front_height = newest_first.length ? (heights[newest_first[0].id] ?? 0) : 0;
  let stack_height = 0;
  if (expanded) {
    stack_height = newest_first.reduce((sum, t) => sum + (heights[t.id] ?? 0), 0) + GAP * Math.max(0, toasts.length - 1);
  } else if (toasts.length) {
    stack_height = front_height + GAP * Math.min(PEEK, toasts.length - 1);
  }

  let offset = 0;
  return (
    <div
      role="region"
      aria-label="알림"
      aria-live="polite"
      data-toast-stack=""
      data-expanded={expanded ? 'true' : 'false'}
      className="print-hidden fixed bottom-5 left-1/2 z-40 -translate-x-1/2 transition-[height] duration-200 ease-out"
      style={{ width: 'min(400px, calc(100vw - 32px))', height: stack_height }}
      onMouseEnter={() => {
        if (!toasts.length) return;
        set_expanded(true);
        set_toast_hover(true);
      }}
      onMouseLeave={() => {
        set_expanded(false);
        set_toast_hover(false);
      }}
    >
      {newest_first.map((t, depth) => {
        const h = heights[t.id] ?? 0;
        let transform: string;
        let visible = true;
        let peeking = false;
        let height: number | undefined;
        if (expanded) {
          transform = `translateY(${-offset}px)`;
          offset += h + GAP;
        } else {
          transform = `translateY(${-GAP * depth}px) scale(${1 - 0.05 * depth})`;
          peeking = depth > 0;
          visible = depth <= PEEK;
          if (peeking) height = front_height;
        }
        return (
          <div
            key={t.id}
            data-toast={t.id}
            className="absolute bottom-0 left-0 right-0 origin-bottom transition-[transform,opacity,height] duration-200 ease-out"
            style={{
              transform,
              zIndex: 100 - depth,
              opacity: visible ? 1 : 0,
              pointerEvents: visible && !peeking ? 'auto' : 'none',
              height,
              overflow: peeking ? 'hidden' : undefined,
            }}
            aria-hidden={!visible || peeking ? true : undefined}
          >
            <div
              className="animate-notice-in"
              ref={(el) => {
                if (el) nodes.current.set(t.id, el);
                else nodes.current.delete(t.id);
              }}
            >
              <ToastCard toast={t} hidden_content={peeking} />
            </div>
          </div>
        );
      })}
    </div>
  );
}
