// The popover under the menu-bar icon: a rounded panel on a transparent page.
// Its session list and limits line come with the popover screen; this frame
// gives them their place and the two ways into the main window.
import { CommandApi } from '../bridge/commands';
import { Brand, EmptyState } from '../components/common';
import { drag_region_down } from '../lib/drag';

export function Popover() {
  const open = (screen: string) => {
    CommandApi.openMain(screen).catch(() => undefined);
  };
  return (
    <div className="h-full p-0" data-view="popover">
      <div className="flex h-full flex-col overflow-hidden rounded-xl border border-white/10 bg-elevated/95 shadow-[inset_0_1px_0_rgb(255_255_255/0.06)] backdrop-blur-2xl">
        <header className="flex items-center justify-between px-3.5 pb-2 pt-3" onMouseDown={drag_region_down}>
          <Brand className="text-[12.5px]" />
          <span className="text-[11.5px] text-muted" data-slot="waiting-count" />
        </header>
        <div className="min-h-0 flex-1 overflow-y-auto px-1.5" data-slot="sessions">
          <EmptyState>세션 목록은 곧 이곳에 표시됩니다.</EmptyState>
        </div>
        <div className="border-t border-white/10 px-3.5 py-1.5 text-[11px] text-muted" data-slot="limits" hidden />
        <footer className="grid grid-cols-2 gap-2 p-2.5">
          <button
            type="button"
            className="h-8 rounded-md border border-line text-[12.5px] text-muted hover:text-fg"
            onClick={() => open('today')}
          >
            오늘 요약
          </button>
          <button
            type="button"
            className="h-8 rounded-md border border-line text-[12.5px] text-muted hover:text-fg"
            onClick={() => open('summary')}
          >
            앱 열기
          </button>
        </footer>
      </div>
    </div>
  );
}
