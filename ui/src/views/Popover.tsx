// The popover under the menu-bar icon: the sessions that need the user
// first, the account limits and today's use, and two ways into the main
// window. It changes nothing itself.
import { Fragment, useEffect, useState } from 'react';
import { CommandApi } from '../bridge/commands';
import { listen } from '../bridge/native';
import type { AccountLimits, Board, UsageReport } from '../bridge/types';
import { Brand, StatusDot } from '../components/common';
import { needs_attention, state_label } from '../lib/board';
import { drag_region_down } from '../lib/drag';
import { format_relative_time } from '../lib/format';
import { move_list_focus } from '../lib/listKeys';
import { page_visibility } from '../lib/visibility';
import { row_key } from '../screens/status/model';
import { use_show_cost } from '../stores/showCost';
import { limit_figures, limits_parts, popover_rows, start_popover_polls } from './popoverModel';

function on_popover_shown(handler: () => void): () => void {
  const sub = listen('popover-shown', handler);
  return () => void sub.then((off) => off());
}

// Without a screen the main window comes back as the user left it.
const open_main = (screen: string | null) => {
  CommandApi.openMain(screen).catch(() => undefined);
};

export function Popover() {
  const [board, set_board] = useState<Board | null>(null);
  const [limits, set_limits] = useState<AccountLimits[] | null>(null);
  const [today, set_today] = useState<UsageReport['total'] | null>(null);
  const show_cost = use_show_cost();

  useEffect(
    () =>
      start_popover_polls({
        board: CommandApi.board,
        limits: CommandApi.limits,
        usage_today: () => CommandApi.usage(1, null),
        on_shown: on_popover_shown,
        set_board,
        set_limits,
        set_today,
        hidden: page_visibility.hidden,
      }),
    [],
  );

  // Escape closes the popover as it closes a menu; the shell hides the
  // window on the page's close. ↑ and ↓ move the focus from row to row as
  // on the board, PageUp and PageDown by the rows in sight, Home and End to
  // either end, from the first row when the focus is on none; the list
  // scrolls with the focus, never away from it.
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
      if (e.key === 'Escape') window.close();
      const list = document.querySelector<HTMLElement>('[data-slot="sessions"]');
      if (!list) return;
      const rows = Array.from(list.querySelectorAll<HTMLElement>('[data-row]'));
      const at = rows.indexOf(document.activeElement as HTMLElement);
      if (move_list_focus(list, rows, at, e.key) !== null) e.preventDefault();
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, []);

  const listed = board ? popover_rows(board) : null;
  const line = limits_parts(limits, today, show_cost);

  return (
    <div className="h-full p-0" data-view="popover">
      <div
        className="flex h-full flex-col overflow-hidden rounded-xl border border-white/10 bg-elevated/95 shadow-[inset_0_1px_0_rgb(255_255_255/0.06)] backdrop-blur-2xl"
        data-panel=""
      >
        <header className="flex items-center justify-between px-3.5 pb-2 pt-3" onMouseDown={drag_region_down}>
          <Brand className="text-[12.5px]" />
          <span className="text-[11.5px] text-muted" data-slot="waiting-count">
            {listed && listed.attention > 0 ? `나를 기다리는 세션 ${listed.attention}` : '기다리는 세션 없음'}
          </span>
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto px-1.5" data-slot="sessions">
          {listed && listed.rows.length === 0 && (
            <div className="flex min-h-full">
              <div className="m-auto text-[12.5px] text-muted">떠 있는 세션이 없습니다.</div>
            </div>
          )}
          {listed &&
            board &&
            listed.rows.map(({ entry, repo }, i) => {
              const urgent = needs_attention(entry);
              const after_last_urgent = i > 0 && i === listed.attention;
              return (
                <div key={row_key(entry)}>
                  {after_last_urgent && <div className="mx-2 my-1 border-t border-fg/10" data-separator="" />}
                  <button
                    type="button"
                    data-row={row_key(entry)}
                    onClick={() => open_main('status')}
                    className="flex h-9 w-full items-center gap-2.5 rounded-md px-2 text-left hover:bg-fg/[0.06]"
                  >
                    <StatusDot entry={entry} />
                    <span className="min-w-0 flex-1 leading-tight">
                      <span className={`block truncate text-[12.5px] ${urgent ? 'text-fg' : 'text-muted'}`}>
                        {entry.title}
                      </span>
                      <span className="block truncate text-[11px] text-faint">{`${state_label(entry)} · ${repo}`}</span>
                    </span>
                    <span className="shrink-0 text-[11px] text-faint">
                      {format_relative_time(board.now, entry.last_event_at)}
                    </span>
                  </button>
                </div>
              );
            })}
        </div>
        {(line.accounts !== null || line.today !== null) && (
          <div className="border-t border-fg/10 px-3.5 py-1.5 text-[11px] leading-snug text-muted" data-slot="limits">
            {/* Every figure stays readable: the line wraps between figures,
                never inside one, rather than cutting the last ones off. */}
            {limit_figures(line).map((figure, i) => (
              <Fragment key={i}>
                {i > 0 && ' · '}
                <span className="whitespace-nowrap" data-slot={figure.today ? 'today' : undefined}>
                  {figure.text}
                </span>
              </Fragment>
            ))}
          </div>
        )}
        <footer className="grid grid-cols-2 gap-2 p-2.5">
          <button
            type="button"
            className="h-8 rounded-md border border-line text-[12.5px] text-muted hover:text-fg"
            onClick={() => open_main('today')}
          >
            오늘 요약
          </button>
          <button
            type="button"
            className="h-8 rounded-md border border-line text-[12.5px] text-muted hover:text-fg"
            onClick={() => open_main(null)}
          >
            앱 열기
          </button>
        </footer>
      </div>
    </div>
  );
}
