// The usage screen: a span of 1, 7 or 30 days ending at a chosen date, with
// its chart, breakdown, the accounts' limits and the month's budget.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { AccountLimits, UsageGrouping, UsageReport, Window } from '../../bridge/types';
import { EmptyState, PageHeader, Section, StatLine } from '../../components/common';
import { Icon } from '../../components/Icon';
import {
  cache_hit_percent,
  format_day_label,
  format_duration,
  format_tokens,
  format_usd,
  total_tokens,
} from '../../lib/format';
import { use_view_memory } from '../../stores/viewMemory';
import { ToggleGroup } from './ToggleGroup';
import { ShareBar, UsageBreakdown } from './UsageBreakdown';
import { UsageChart } from './UsageChart';
import {
  LIMITS_POLL_MS,
  SPANS,
  add_days,
  budget_view,
  closing_note,
  cost_of,
  create_report_reader,
  format_date_range,
  limits_hint,
  step_end,
  unwrapped_names,
  window_state,
  window_strong,
} from './usage';
import type { ReportState } from './usage';

const GROUPINGS = [
  { id: 'by_project' as const, label: '프로젝트' },
  { id: 'by_model' as const, label: '모델' },
  { id: 'by_agent' as const, label: '에이전트' },
];

type StatuslineState = 'on' | 'off' | 'disconnected';

export function UsageScreen({ today, onOpenDay }: { today: string; onOpenDay: (date: string) => void }) {
  const [span, set_span] = use_view_memory<number>('usage.span', 1);
  const [end, set_end] = use_view_memory<string>('usage.end', today);
  const [group, set_group] = use_view_memory<UsageGrouping>('usage.group', 'by_project');
  const [state, set_state] = useState<ReportState>({ report: null, error: null, asked: '' });
  const [limits, set_limits] = useState<AccountLimits[] | null>(null);
  const [statusline, set_statusline] = useState<StatuslineState | null>(null);
  const [unwrapped, set_unwrapped] = useState<string[]>([]);
  const [show_cost, set_show_cost] = useState(true);

  const reader = useMemo(() => create_report_reader((d, e) => CommandApi.usage(d, e), set_state), []);
  // Asked before the frame is painted, so the command starts at once.
  useLayoutEffect(() => {
    reader.read(span, end);
    return () => reader.stop();
  }, [reader, span, end]);
  // Until the read of a new span or day has cleared it, the last report
  // belongs to another span: it is not drawn with this one.
  const current = state.asked === `${span}:${end}`;

  useEffect(() => {
    let alive = true;
    const poll = () =>
      CommandApi.limits().then(
        (list) => {
          if (alive) set_limits(list);
        },
        () => {
          if (alive) set_limits([]);
        },
      );
    void poll();
    const timer = setInterval(poll, LIMITS_POLL_MS);
    CommandApi.settings().then(
      (view) => {
        if (!alive) return;
        set_statusline(view.statusline);
        set_unwrapped(unwrapped_names(view.statusline_projects ?? []));
        set_show_cost(Boolean(view.settings.show_cost));
      },
      () => undefined,
    );
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const at_today = end >= today;
  const step = (dir: -1 | 1) => {
    if (dir > 0 && end >= today) return;
    set_end(step_end(end, span, dir, today));
  };

  const step_ref = useRef(step);
  step_ref.current = step;
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.metaKey || e.altKey || e.ctrlKey) return;
      const t = e.target as HTMLElement | null;
      if (t && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) return;
      if (e.key === 'ArrowLeft') step_ref.current(-1);
      else if (e.key === 'ArrowRight') step_ref.current(1);
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, []);

  const open_in_screen = (date: string) => {
    set_span(1);
    set_end(date);
  };

  const unit = span === 1 ? '날' : `${span}일`;
  const title =
    span === 1
      ? format_day_label(end) + (end === today ? ' · 오늘' : '')
      : format_date_range(add_days(end, -(span - 1)), end);
  const r = current ? state.report : null;
  const error = current ? state.error : null;

  return (
    <div data-screen-view="usage" data-usage-shown={r ? state.asked : ''}>
      {/* Opaque, and wrapping between whole controls when narrow. In a short
          window (a small one, or a large zoom) it does not stick: its two
          rows would keep a third of the page covered. */}
      <div
        className="print-hidden sticky top-[var(--top-strip)] z-[5] -mx-5 mb-4 flex flex-wrap items-center gap-2 whitespace-nowrap bg-canvas px-5 py-2 md:-mx-10 md:px-10 [@media(max-height:419.98px)]:static"
        data-usage-bar=""
      >
        <h2 className="text-[19px] font-medium" data-usage-title="">
          {title}
        </h2>
        <button
          type="button"
          aria-label={`이전 ${unit}`}
          title={`이전 ${unit}`}
          onClick={() => step(-1)}
          className="ml-1 inline-flex h-7 w-7 items-center justify-center rounded-md text-muted hover:bg-fg/[0.05] hover:text-fg"
        >
          <Icon name="chevronLeft" size={15} />
        </button>
        <button
          type="button"
          aria-label={`다음 ${unit}`}
          title={`다음 ${unit}`}
          disabled={at_today}
          onClick={() => step(1)}
          className="inline-flex h-7 w-7 items-center justify-center rounded-md text-muted hover:bg-fg/[0.05] hover:text-fg disabled:pointer-events-none disabled:opacity-40"
        >
          <Icon name="chevronRight" size={15} />
        </button>
        <button
          type="button"
          disabled={at_today}
          onClick={() => set_end(today)}
          className="h-7 rounded-md border border-line px-2.5 text-[12px] text-muted hover:text-fg disabled:pointer-events-none disabled:opacity-40"
        >
          오늘
        </button>
        {span === 1 && (
          <button
            type="button"
            onClick={() => onOpenDay(end)}
            className="h-7 rounded-md border border-line px-2.5 text-[12px] text-muted hover:text-fg"
          >
            이날 요약
          </button>
        )}
        <div role="tablist" aria-label="기간" className="ml-auto inline-flex gap-0.5 rounded-md bg-fg/[0.05] p-0.5 text-[12px]">
          {SPANS.map((s) => (
            <button
              key={s.days}
              type="button"
              role="tab"
              aria-selected={s.days === span}
              onClick={() => set_span(s.days)}
              className={`rounded px-2.5 py-0.5 ${s.days === span ? 'bg-canvas text-fg shadow-sm' : 'text-muted hover:text-fg'}`}
            >
              {s.label}
            </button>
          ))}
        </div>
      </div>

      <PageHeader
        eyebrow="사용량"
        title={
          r === null
            ? '사용량을 모으는 중…'
            : show_cost
              ? `환산 ${format_usd(cost_of(r.total))} · 토큰 ${format_tokens(total_tokens(r.total.tokens))}`
              : `토큰 ${format_tokens(total_tokens(r.total.tokens))}`
        }
      />

      {error !== null ? (
        <EmptyState>{`불러오지 못했습니다: ${error}`}</EmptyState>
      ) : r === null ? (
        <p className="mt-4 text-muted">처음 한 번은 지난 기록을 읽느라 1~2분 걸릴 수 있습니다. 그다음부터는 바로 열립니다.</p>
      ) : (
        <ReportBody
          key={`${span}:${end}`}
          r={r}
          span={span}
          showCost={show_cost}
          group={group}
          onGroup={set_group}
          onOpenDay={open_in_screen}
          limits={limits}
          statusline={statusline}
          unwrapped={unwrapped}
        />
      )}
    </div>
  );
}

function ReportBody({
  r,
  span,
  showCost,
  group,
  onGroup,
  onOpenDay,
  limits,
  statusline,
  unwrapped,
}: {
  r: UsageReport;
  span: number;
  showCost: boolean;
  group: UsageGrouping;
  onGroup: (g: UsageGrouping) => void;
  onOpenDay: (date: string) => void;
  limits: AccountLimits[] | null;
  statusline: StatuslineState | null;
  unwrapped: string[];
}) {
  const hit = cache_hit_percent(r.total.tokens);
  const minutes = r.active_minutes;
  const budget = showCost ? budget_view(r) : null;
  return (
    <>
      <StatLine
        items={[
          hit !== null && `캐시 적중 ${hit}%`,
          minutes > 0 && `작업 ${format_duration(minutes)}`,
          showCost && minutes > 0 && `작업 시간당 ${format_usd(cost_of(r.total) / (minutes / 60))}`,
          r.total.unpriced > 0 && `가격 모르는 토큰 ${format_tokens(r.total.unpriced)}`,
        ]}
      />
      <UsageChart r={r} span={span} showCost={showCost} onOpenDay={onOpenDay} />
      {showCost && (
        <p className="mt-3 text-[11.5px] text-faint">환산 비용은 공개 API 가격 기준이며 실제 구독 결제 금액과 다릅니다.</p>
      )}
      <UsageBreakdown
        title="사용량 구성"
        rows={r[group] ?? []}
        showCost={showCost}
        span={span}
        aside={<ToggleGroup name="사용량 분류" items={GROUPINGS} value={group} onChange={onGroup} />}
      />
      <LimitsSection list={limits} now={Date.now()} statusline={statusline} unwrapped={unwrapped} />
      {budget && (
        <Section title="이번 달 예산">
          <div className="flex items-center gap-4" data-budget="">
            <div className="flex-1">
              <ShareBar share={budget.share} strong={budget.strong} />
            </div>
            <span className="text-muted">
              {`${format_usd(r.month_cost ?? 0)} / ${format_usd(r.monthly_budget ?? 0)} · ${format_tokens(r.month_tokens)} 토큰`}
            </span>
          </div>
        </Section>
      )}
      {r.save_warning && (
        <p className="mt-10 text-[12.5px] text-muted" data-save-warning="">
          {r.save_warning}
        </p>
      )}
      <p className="mt-10 text-[11.5px] leading-relaxed text-faint" data-closing-note="">
        {closing_note(r)}
      </p>
    </>
  );
}

export function LimitsSection({
  list,
  now,
  statusline,
  unwrapped,
}: {
  list: AccountLimits[] | null;
  now: number;
  statusline: string | null;
  unwrapped: readonly string[];
}) {
  if (list === null) {
    return (
      <Section title="현재 계정 한도">
        <p className="text-muted">불러오는 중…</p>
      </Section>
    );
  }
  const hint = limits_hint(list, statusline, unwrapped);
  return (
    <Section title="현재 계정 한도">
      <div className="flex flex-col gap-4">
        {list.map((l, i) => (
          <div key={`${l.agent}:${l.label}:${i}`} data-limits={l.agent}>
            <div className="mb-1 text-fg">{l.label}</div>
            {l.agent === 'codex' && l.label.includes('(Vimo') && (
              <div className="mb-1 text-[11.5px] text-faint">Vimo가 관리하는 Codex 기록에서 가져온 한도</div>
            )}
            <LimitRow name="5시간" w={l.five_hour} now={now} />
            <LimitRow name="주간" w={l.weekly} now={now} />
            <LimitRow name="사용 한도" w={l.spend} now={now} />
          </div>
        ))}
      </div>
      {hint && (
        <p className="mt-3 text-muted" data-limits-hint="">
          {hint}
        </p>
      )}
    </Section>
  );
}

export function LimitRow({ name, w, now }: { name: string; w: Window | null; now: number }) {
  if (!w) return null;
  const { used, reset } = window_state(w, now);
  const strong = window_strong(used);
  return (
    <div className="limit-row items-center gap-x-3 py-0.5" data-limit-row={name}>
      <span className="text-muted">{name}</span>
      <ShareBar share={used / 100} strong={strong} />
      <span className={`text-right ${strong ? 'font-medium text-fg' : 'text-muted'}`}>{`${Math.round(used)}%`}</span>
      <span className="limit-reset text-[12px] text-faint">
        {reset}
      </span>
    </div>
  );
}
