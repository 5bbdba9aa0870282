// "작업 현황": every agent session live, grouped by work tree, refreshed
// every two seconds. Opening a row reads its last replies and, when its
// finished turn has not been seen, acknowledges it.
import { Fragment, memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { BoardEntry } from '../../bridge/types';
import { EmptyState, PageHeader, StatLine, StatusDot } from '../../components/common';
import { needs_attention, state_label } from '../../lib/board';
import { format_relative_time, tilde_home } from '../../lib/format';
import { move_list_focus } from '../../lib/listKeys';
import { page_visibility } from '../../lib/visibility';
import { use_view_memory } from '../../stores/viewMemory';
import {
  BOARD_POLL_MS,
  board_key,
  board_keys,
  context_badge,
  create_board_poller,
  create_tail_watch,
  last_path_part,
  listed_counts,
  other_control,
  hold_open_row,
  row_key,
  selection_after_leaving,
  typing_target,
  wait_line,
} from './model';
import type { BoardView, HeldRow } from './model';

/** Keys that move the focus by a page or to either end of the list. */
const PAGE_KEYS = new Set(['Home', 'End', 'PageUp', 'PageDown']);

export function StatusBoard() {
  const [view, set_view] = useState<BoardView>({ board: null, error: null });
  const [selected, set_selected] = useState<string | null>(null);
  const [open, set_open] = use_view_memory<string | null>('status.open', null);
  const poller = useRef<ReturnType<typeof create_board_poller> | null>(null);

  useEffect(() => {
    const p = create_board_poller(CommandApi.board, set_view);
    poller.current = p;
    void p.poll();
    // While the window is hidden the board rests; showing it reads at once.
    const timer = setInterval(() => {
      if (!page_visibility.hidden()) void p.poll();
    }, BOARD_POLL_MS);
    const off_visible = page_visibility.on_visible(() => void p.poll());
    return () => {
      clearInterval(timer);
      off_visible();
      p.stop();
      poller.current = null;
    };
  }, []);

  // The open row stays listed after the board has let it go (its
  // acknowledgement ends an ended session), until it is closed or the
  // screen is left.
  const held = useRef<HeldRow | null>(null);
  const listed = useMemo(() => {
    const kept = hold_open_row(view.board, open, held.current);
    held.current = kept.held;
    return kept.board;
  }, [view.board, open]);
  const keys = useMemo(() => board_keys(listed), [listed]);
  const keys_ref = useRef(keys);
  keys_ref.current = keys;
  const state_ref = useRef({ selected, open });
  state_ref.current = { selected, open };
  // A held row closed leaves the list and takes the focus with it: the row
  // now in its place takes both, so the next ↓ goes on from there rather
  // than from the top. Only a focus so dropped moves; one elsewhere stays.
  const listed_before = useRef(keys);
  useEffect(() => {
    const before = listed_before.current;
    listed_before.current = keys;
    const active = document.activeElement;
    if (active !== null && active !== document.body) return;
    const next = selection_after_leaving(before, keys, state_ref.current.selected);
    if (next !== state_ref.current.selected) set_selected(next);
  }, [keys]);

  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (typing_target(e.target)) return;
      if (PAGE_KEYS.has(e.key)) {
        if (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
        // The focus goes with the list, and the selection with the focus,
        // so the next ↓ goes on from the row End or PageDown reached.
        const column = document.querySelector<HTMLElement>('main');
        const rows = Array.from(document.querySelectorAll<HTMLElement>('[data-screen-body="status"] [data-row]'));
        const at = rows.findIndex((r) => r.dataset.row === state_ref.current.selected);
        const next = column ? move_list_focus(column, rows, at, e.key) : null;
        if (next === null) return;
        e.preventDefault();
        set_selected(rows[next].dataset.row ?? null);
        return;
      }
      if ((e.key === 'Enter' || e.key === ' ') && other_control(e.target)) return;
      if (e.key === ' ' && (e.shiftKey || e.ctrlKey || e.altKey || e.metaKey)) return;
      const next = board_key(keys_ref.current, state_ref.current, e.key);
      if (!next) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Enter' || e.key === ' ') e.preventDefault();
      set_selected(next.selected);
      set_open(next.open);
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, [set_open]);

  const pick = useCallback(
    (key: string) => {
      set_selected(key);
      set_open((open_key) => (open_key === key ? null : key));
    },
    [set_open],
  );

  const acknowledge = (entry: BoardEntry) => {
    CommandApi.ack(entry.agent, entry.session).then(
      () => void poller.current?.poll(),
      () => undefined,
    );
  };

  if (view.error !== null) {
    return (
      <div data-screen-body="status">
        <EmptyState>{`현황을 읽지 못했습니다: ${view.error}`}</EmptyState>
      </div>
    );
  }
  const board = listed;
  if (!board) {
    return (
      <div data-screen-body="status">
        <EmptyState>불러오는 중…</EmptyState>
      </div>
    );
  }

  // The waiting count is the board's (the menu bar's); the figures under it
  // are the rows' below, a row kept open after the board let it go counted
  // as ended.
  const entries = (view.board ?? board).worktrees.flatMap((g) => g.entries);
  const attention = entries.filter(needs_attention).length;
  const counts = listed_counts(board);
  const several_agents = new Set(board.worktrees.flatMap((g) => g.entries.map((e) => e.agent))).size > 1;
  // A selection whose row has left the board highlights nothing.
  const shown_selected = selected !== null && keys.includes(selected) ? selected : null;

  return (
    <div data-screen-body="status">
      <PageHeader
        eyebrow="작업 현황"
        title={attention > 0 ? `나를 기다리는 세션 ${attention}개` : '기다리는 세션이 없습니다'}
      />
      <StatLine
        items={[
          `떠 있는 세션 ${counts.open}`,
          ...(counts.ended > 0 ? [`끝난 세션 ${counts.ended}`] : []),
          `작업 폴더 ${counts.folders}`,
          '↑↓ 이동 · Enter 펼치기 · 펼쳐서 읽으면 본 것으로 칩니다',
        ]}
      />
      {board.worktrees.length === 0 && <EmptyState>떠 있는 세션이 없습니다.</EmptyState>}
      {board.worktrees.map((group) => (
        <section key={group.root} className="mt-8" data-group={group.root}>
          <div className="mb-1.5 flex flex-wrap items-baseline gap-x-2 border-b border-line-soft pb-1.5" title={group.root}>
            <span className="font-medium" data-group-name="">
              {last_path_part(group.root)}
            </span>
            {group.branch && <span className="font-mono text-[11px] text-faint">{group.branch}</span>}
            {group.dirty !== null && group.dirty > 0 && (
              <span className="ml-auto whitespace-nowrap text-[11.5px] text-muted">{`변경 ${group.dirty}`}</span>
            )}
          </div>
          {group.entries.map((entry) => {
            const key = row_key(entry);
            const is_open = open === key;
            return (
              <Fragment key={key}>
                <BoardRow
                  entry={entry}
                  now={board.now}
                  selected={shown_selected === key}
                  open={is_open}
                  show_agent={several_agents}
                  onPick={pick}
                  onSelect={set_selected}
                />
                {is_open && <SessionTail entry={entry} onSeen={() => acknowledge(entry)} />}
              </Fragment>
            );
          })}
        </section>
      ))}
    </div>
  );
}

interface BoardRowProps {
  entry: BoardEntry;
  now: number;
  selected: boolean;
  open: boolean;
  show_agent: boolean;
  onPick: (key: string) => void;
  onSelect: (key: string) => void;
}

/** What of a row changes with the clock alone: its times. */
function row_clock(entry: BoardEntry, now: number): string {
  const wait = wait_line(entry, now);
  return `${format_relative_time(now, entry.last_event_at)}|${wait?.wait ?? ''}|${wait?.long ?? ''}`;
}

// Every poll brings a new `now`; a row renders again only when what it shows changed.
const BoardRow = memo(BoardRowView, (a, b) =>
  a.entry === b.entry &&
  a.selected === b.selected &&
  a.open === b.open &&
  a.show_agent === b.show_agent &&
  a.onPick === b.onPick &&
  a.onSelect === b.onSelect &&
  row_clock(a.entry, a.now) === row_clock(b.entry, b.now),
);

function BoardRowView({ entry, now, selected, open, show_agent, onPick, onSelect }: BoardRowProps) {
  const urgent = needs_attention(entry);
  const row = useRef<HTMLDivElement | null>(null);
  // Rows are reached by Tab as well as by the arrow keys: the focus and the
  // selection move together, whichever moved first. The arrows take the
  // focus from the sidebar too (a click there is how the screen was opened),
  // so that Enter and Space then act on the row, not on that button.
  useEffect(() => {
    const el = row.current;
    const active = document.activeElement;
    if (!selected || !el || active === el) return;
    if (active === null || !active.closest('[role="dialog"]')) el.focus();
  }, [selected]);
  const detail = entry.ask
    ? { prefix: entry.state === 'question' ? '질문 ' : '허락 요청 ', text: entry.ask, look: 'text-fg/90' }
    : entry.last_prompt
      ? { prefix: '요청 ', text: entry.last_prompt, look: 'text-muted' }
      : null;
  return (
    <div
      ref={row}
      role="button"
      tabIndex={0}
      onFocus={(e) => {
        if (e.target === e.currentTarget) onSelect(row_key(entry));
      }}
      data-row={row_key(entry)}
      data-selected={selected ? '' : undefined}
      aria-expanded={open}
      onClick={() => onPick(row_key(entry))}
      className={`flex min-h-[52px] cursor-default items-start gap-3 rounded-md p-2 ${
        selected ? 'bg-fg/10' : 'hover:bg-fg/5'
      }`}
    >
      <span className="mt-1.5">
        <StatusDot entry={entry} />
      </span>
      {/* The parts wrap: when the row is narrow (a small window, a large
          zoom) the model, context and agent go under the title and prompt
          rather than squeezing them out. */}
      <div className="flex min-w-0 flex-1 flex-wrap gap-x-3 gap-y-0.5">
        <div className="w-[160px] min-w-0 max-w-full shrink-0">
          <div className={`truncate ${urgent ? 'text-fg' : 'text-muted'}`} data-state="">
            {state_label(entry)}
          </div>
          <WaitLine entry={entry} now={now} />
        </div>
        <div className="min-w-0 flex-1 basis-[11rem]" data-main="">
          <div className={`truncate ${urgent ? 'text-fg' : 'text-muted'}`} data-title="">
            {entry.title}
          </div>
          {detail && (
            // Closed, the row keeps to one line; opened, a long question or
            // request reads whole, as the tooltip is out of a keyboard's reach.
            <div
              className={`${open ? 'whitespace-pre-wrap break-words' : 'truncate'} text-[12px]`}
              title={detail.text}
              data-detail=""
            >
              <span className="text-faint">{detail.prefix}</span>
              <span className={detail.look}>{detail.text}</span>
            </div>
          )}
        </div>
        <div className="flex shrink-0 items-start gap-3 whitespace-nowrap" data-meta="">
          <ContextBadge entry={entry} />
          {entry.subagents.length > 0 && (
            <span className="shrink-0 text-[11.5px] text-faint">{`하위 ${entry.subagents.length}`}</span>
          )}
          {show_agent && (
            <span className="shrink-0 font-mono text-[11px] text-faint" data-agent="">
              {entry.agent}
            </span>
          )}
        </div>
      </div>
      <span className="shrink-0 whitespace-nowrap text-right text-[11.5px] text-faint md:w-[96px]" data-time="">
        {`${entry.stale ? '소식 ' : ''}${format_relative_time(now, entry.last_event_at)}`}
      </span>
    </div>
  );
}

export function WaitLine({ entry, now }: { entry: BoardEntry; now: number }) {
  const parts = wait_line(entry, now);
  if (!parts) return null;
  return (
    <div className="text-[11.5px]" data-wait="">
      {parts.wait !== null && (
        <span className={parts.long ? 'font-medium text-fg' : 'text-faint'}>{parts.wait}</span>
      )}
      {parts.errors > 0 && (
        <span className="text-muted">{`${parts.wait !== null ? ' · ' : ''}오류 ${parts.errors}번`}</span>
      )}
    </div>
  );
}

export function ContextBadge({ entry }: { entry: BoardEntry }) {
  const parts = context_badge(entry);
  if (!parts) return null;
  return (
    <span className="shrink-0 text-[11.5px] text-faint" title={parts.tooltip} data-context="">
      {parts.model}
      {parts.model !== null && parts.window !== null && ' · '}
      {parts.window !== null && (
        <span className={parts.stressed ? 'font-medium text-fg' : undefined} data-stressed={parts.stressed ? '' : undefined}>
          {parts.window}
        </span>
      )}
    </span>
  );
}

function SessionTail({ entry, onSeen }: { entry: BoardEntry; onSeen: () => void }) {
  const [replies, set_replies] = useState<string[] | null>(null);
  const on_seen = useRef(onSeen);
  on_seen.current = onSeen;
  const watch = useRef<ReturnType<typeof create_tail_watch> | null>(null);

  useEffect(() => {
    const w = create_tail_watch({ tail: CommandApi.tail, on_replies: set_replies, on_seen: () => on_seen.current() });
    watch.current = w;
    return () => {
      w.stop();
      watch.current = null;
    };
  }, []);

  useEffect(() => {
    watch.current?.update({ log: entry.log, needs_ack: entry.needs_ack });
  }, [entry.log, entry.needs_ack]);

  const where = [entry.cwd ? `${tilde_home(entry.cwd)} · ` : ' · ', entry.session.slice(0, 8)];
  if (entry.term_program) where.push(` · ${entry.term_program}`);

  return (
    <div className="mb-2 ml-[18px] border-l border-line pl-4 text-[12.5px]" data-tail={row_key(entry)}>
      <div className="mb-2 font-mono text-[10.5px] text-faint">{where.join('')}</div>
      {replies === null ? (
        <p className="text-muted">읽는 중…</p>
      ) : replies.length === 0 ? (
        <p className="text-muted">마지막 응답이 없습니다.</p>
      ) : (
        replies.map((r, i) => (
          <p
            key={i}
            className="mb-2 max-h-[160px] max-w-[80ch] overflow-y-auto whitespace-pre-wrap text-muted"
            data-reply=""
          >
            {r}
          </p>
        ))
      )}
    </div>
  );
}
