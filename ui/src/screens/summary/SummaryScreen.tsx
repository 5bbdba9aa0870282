// The summary screen: a sticky period header, the day, week and month
// views with their calendars, and the report of the shown period.
import { useCallback, useEffect, useState } from 'react';
import type { ReactNode } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { HistoryDay, HistoryList, MonthReport, Report, ReportKind, WeekReport } from '../../bridge/types';
import { EmptyState, Spinner, StatLine } from '../../components/common';
import { Icon } from '../../components/Icon';
import { format_duration } from '../../lib/format';
import { use_fitting_form } from '../../lib/fit';
import type { OpenReport } from '../../stores/jobEnds';
import { report_job } from '../../stores/jobEnds';
import { use_jobs } from '../../stores/jobs';
import { report_run_started, use_report_runs } from '../../stores/reportRuns';
import { use_report_saves } from '../../stores/reportSaves';
import {
  add_days,
  is_current_period,
  month_first,
  month_grid,
  monday_of,
  period_title_forms,
  step_date,
  WEEKDAY_NAMES,
  week_rows,
} from './dates';
import { DayReportView } from './DayReportView';
import type { LoaderView } from './loader';
import { use_refetch_on_focus, use_report_loader } from './loader';
import { OpenItemsSection } from './openItems';
import { PeriodReportView } from './PeriodReportView';

const UNIT: Record<ReportKind, string> = { day: '날', week: '주', month: '달' };
const TABS: [ReportKind, string][] = [
  ['day', '일'],
  ['week', '주'],
  ['month', '월'],
];

/** Whether a key press steps the period: plain ← or →, not typed into a field. */
export function step_key(e: { key: string; metaKey: boolean; altKey: boolean; ctrlKey: boolean; target: unknown }): -1 | 1 | null {
  if (e.metaKey || e.altKey || e.ctrlKey) return null;
  const tag = (e.target as { tagName?: string } | null)?.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return null;
  if (e.key === 'ArrowLeft') return -1;
  if (e.key === 'ArrowRight') return 1;
  return null;
}

/** The listed days by date, each day whose stored report could not be read marked. */
export function history_by_date(list: HistoryList): Map<string, HistoryDay> {
  const days = new Map(list.days.map((d) => [d.date, d]));
  for (const date of list.unreadable ?? []) {
    const d = days.get(date);
    days.set(
      date,
      d
        ? { ...d, unreadable: true }
        : { date, headline: null, minutes: 0, commits: 0, waiting: 0, issues: 0, unreadable: true, only_unreadable: true },
    );
  }
  return days;
}

/** The history list by date; kept across failed reads and navigation. */
function use_history(active: boolean): Map<string, HistoryDay> | null {
  const [days, set_days] = useState<Map<string, HistoryDay> | null>(null);
  const job_count = use_jobs().length;
  const saves = use_report_saves();
  const read = useCallback(() => {
    CommandApi.list().then(
      (list) => set_days(history_by_date(list)),
      () => undefined,
    );
  }, []);
  useEffect(() => {
    if (active) read();
  }, [active, job_count, saves, read]);
  use_refetch_on_focus(() => {
    if (active) read();
  });
  return days;
}

export function SummaryScreen({
  today,
  open,
  onChange,
}: {
  today: string;
  open: OpenReport | null;
  onChange: (next: OpenReport) => void;
}) {
  const kind: ReportKind = open?.kind ?? 'day';
  const date = open?.date ?? today;
  const history = use_history(kind !== 'day');

  const step = useCallback(
    (dir: -1 | 1) => {
      const next = step_date(kind, date, dir, today);
      if (next !== null) onChange({ kind, date: next });
    },
    [kind, date, today, onChange],
  );

  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      const dir = step_key(e);
      if (dir !== null) step(dir);
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, [step]);

  const open_day = (d: string) => onChange({ kind: 'day', date: d });
  const titles = period_title_forms(kind, date, today);
  const [title_ref, title] = use_fitting_form<HTMLHeadingElement>(titles);

  return (
    <div data-summary-screen="" data-kind={kind} data-date={date}>
      <div
        // A narrow window (a small one, or a large zoom) keeps the bar to one
        // row in smaller type: two rows took almost half of a 720 x 480
        // window at 200 %. The title gives way first: a shorter form, then
        // an ellipsis. A short window gives it less height as well.
        className="print-hidden sticky top-[var(--top-strip)] z-[5] -mx-5 mb-6 flex flex-wrap items-center gap-2 whitespace-nowrap bg-canvas px-5 py-2 max-[559px]:flex-nowrap max-[559px]:gap-1 md:-mx-10 md:px-10 [@media(max-height:419.98px)]:py-1"
        data-period-header=""
      >
        <h2
          ref={title_ref}
          className="mr-2 text-[19px] font-medium max-[559px]:mr-1 max-[559px]:min-w-0 max-[559px]:truncate max-[559px]:text-[15px]"
          title={titles[0]}
          aria-label={titles[0]}
          data-period-title=""
        >
          {title}
        </h2>
        <button
          type="button"
          aria-label={`이전 ${UNIT[kind]}`}
          onClick={() => step(-1)}
          className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted hover:bg-fg/[0.06] hover:text-fg max-[559px]:w-6"
        >
          <Icon name="chevronLeft" size={15} />
        </button>
        <button
          type="button"
          aria-label={`다음 ${UNIT[kind]}`}
          onClick={() => step(1)}
          disabled={step_date(kind, date, 1, today) === null}
          className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted hover:bg-fg/[0.06] hover:text-fg disabled:pointer-events-none disabled:opacity-40 max-[559px]:w-6"
        >
          <Icon name="chevronRight" size={15} />
        </button>
        <button
          type="button"
          onClick={() => onChange({ kind, date: today })}
          disabled={is_current_period(kind, date, today)}
          data-today=""
          className="h-7 shrink-0 rounded-md border border-line px-2.5 text-[12.5px] text-muted hover:text-fg disabled:pointer-events-none disabled:opacity-40 max-[559px]:px-1.5"
        >
          오늘
        </button>
        <div role="tablist" aria-label="보기" className="ml-auto flex shrink-0 rounded-md border border-line p-0.5">
          {TABS.map(([id, text]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={kind === id}
              data-tab={id}
              onClick={() => onChange({ kind: id, date })}
              className={`h-6 rounded px-3 text-[12.5px] max-[559px]:px-2 ${kind === id ? 'bg-fg/[0.08] text-fg' : 'text-muted hover:text-fg'}`}
            >
              {text}
            </button>
          ))}
        </div>
      </div>
      {kind === 'day' && <DayReportLoader key={date} date={date} today={today} />}
      {kind === 'week' && (
        <>
          <WeekCalendar date={date} today={today} history={history} onPick={(m) => onChange({ kind: 'week', date: m })} />
          <WeekReportLoader key={monday_of(date)} date={monday_of(date)} onOpenDay={open_day} />
        </>
      )}
      {kind === 'month' && (
        <>
          <MonthView date={date} today={today} history={history} onOpenDay={open_day} />
          <MonthReportLoader key={month_first(date)} date={month_first(date)} />
          <OpenItemsSection month={date.slice(0, 7)} current={is_current_period('month', date, today)} />
        </>
      )}
    </div>
  );
}

function DayNumber({ date, today, dim }: { date: string; today: string; dim: boolean }) {
  const n = Number(date.slice(8, 10));
  if (date === today) {
    return (
      <span className="inline-flex h-5 min-w-5 items-center justify-center rounded-full bg-accent px-1 text-[11.5px] text-on-accent">
        {n}
      </span>
    );
  }
  return <span className={`text-[12px] ${dim ? 'text-faint' : ''}`}>{n}</span>;
}

/** The day's number and its work time, the time under the number when the two do not fit side by side. */
function DayHead({ date, today, dim, day }: { date: string; today: string; dim: boolean; day: HistoryDay | undefined }) {
  return (
    <div className="flex w-full flex-wrap items-baseline justify-between gap-x-1.5" data-day-head="">
      <DayNumber date={date} today={today} dim={dim} />
      {day && !day.only_unreadable && (
        <span className={`cal-time text-[10.5px] ${day.headline ? 'text-muted' : 'text-faint'}`} data-day-time="">
          {format_duration(day.minutes)}
        </span>
      )}
    </div>
  );
}

// In a narrow cell a mark keeps only its count; the word stays for screen
// readers and in the tooltip, and the hint under the calendar tells the two
// kinds apart by their frame.
function Mark({ word, n, strong }: { word: string; n: number; strong: boolean }) {
  return (
    <span
      title={`${word} ${n}`}
      data-mark=""
      className={`whitespace-nowrap rounded border px-1 text-[10.5px] leading-4 ${strong ? 'border-fg/50 text-fg' : 'border-line text-muted'}`}
    >
      <span className="cal-word">{`${word} `}</span>
      {n}
    </span>
  );
}

function Marks({ day }: { day: HistoryDay }) {
  if (day.issues <= 0 && day.waiting <= 0 && !day.unreadable) return null;
  return (
    <div className="mt-auto flex flex-wrap gap-1 pt-1" data-marks="">
      {day.unreadable && (
        <span
          className="cal-unreadable whitespace-nowrap rounded border border-fg/50 px-1 text-[10.5px] leading-4 text-fg"
          data-unreadable=""
          data-mark=""
          title="저장된 보고서를 읽지 못했습니다. 원래 파일은 reports 폴더에 .bad- 사본으로 남아 있습니다."
        >
          <span className="cal-word">읽지 못한 보고서</span>
        </span>
      )}
      {day.issues > 0 && <Mark word="막힘" n={day.issues} strong />}
      {day.waiting > 0 && <Mark word="남은 일" n={day.waiting} strong={false} />}
    </div>
  );
}

function CompactLegend() {
  return <p className="cal-short mt-1 text-[11.5px] text-faint">진한 테의 수는 막힘, 옅은 테의 수는 남은 일입니다.</p>;
}

function WeekdayHeader() {
  return (
    <div className="grid grid-cols-7 text-center text-[11px]">
      {WEEKDAY_NAMES.map((n, i) => (
        <div key={n} className={i >= 5 ? 'text-faint' : 'text-muted'}>
          {n}
        </div>
      ))}
    </div>
  );
}

/**
 * Whether a report of a job key is being made: by the page's own job or by a
 * run it did not start (the scheduler's), as either calendar marks it.
 */
function use_report_under_way(): (key: string) => boolean {
  const jobs = use_jobs();
  const runs = use_report_runs();
  return (key) => jobs.some((j) => j.key === key) || report_run_started(runs, key) !== null;
}

function WeekCalendar({
  date,
  today,
  history,
  onPick,
}: {
  date: string;
  today: string;
  history: Map<string, HistoryDay> | null;
  onPick: (monday: string) => void;
}) {
  const under_way = use_report_under_way();
  const month = date.slice(0, 7);
  const shown = monday_of(date);
  return (
    <div className="mb-8" data-week-calendar="">
      <WeekdayHeader />
      {week_rows(date).map((mon) => {
        const selected = mon === shown;
        const running = under_way(`week:${mon}`);
        return (
          <button
            key={mon}
            type="button"
            aria-pressed={selected}
            disabled={mon > today}
            data-week={mon}
            onClick={() => onPick(mon)}
            className={`relative mt-1 grid w-full grid-cols-7 rounded-md text-left hover:bg-fg/[0.03] disabled:pointer-events-none ${
              selected ? 'bg-fg/[0.05] before:absolute before:inset-y-0 before:left-0 before:w-0.5 before:rounded before:bg-accent' : ''
            }`}
          >
            {Array.from({ length: 7 }, (_, i) => {
              const d = add_days(mon, i);
              const other = d.slice(0, 7) !== month;
              const h = !other ? history?.get(d) : undefined;
              return (
                <div
                  key={d}
                  data-day={d}
                  className={`cal-cell flex min-h-[52px] min-w-0 flex-col px-1.5 py-1 ${other ? 'bg-fg/[0.03]' : ''} ${d === today ? 'bg-fg/[0.04]' : ''}`}
                >
                  <DayHead date={d} today={today} dim={other || d > today} day={h} />
                  {h && <Marks day={h} />}
                </div>
              );
            })}
            {/* A line of its own under the days: laid over them it would
                cover the weekend's marks. */}
            {running && (
              <span
                className="col-span-7 flex items-center justify-end gap-1 px-2 pb-1 text-[10.5px] text-muted"
                data-week-running=""
              >
                <Spinner size={10} />
                주간 요약 만드는 중
              </span>
            )}
          </button>
        );
      })}
      <p className="mt-2 text-[11.5px] text-faint">
        줄을 누르면 그 주의 요약이 아래에 나옵니다. 하루를 자세히 보려면 요약 안의 요일을 누르세요.
      </p>
      <CompactLegend />
    </div>
  );
}

function MonthView({
  date,
  today,
  history,
  onOpenDay,
}: {
  date: string;
  today: string;
  history: Map<string, HistoryDay> | null;
  onOpenDay: (d: string) => void;
}) {
  const under_way = use_report_under_way();
  const month = date.slice(0, 7);
  const listed = [...(history?.values() ?? [])].filter((d) => d.date.slice(0, 7) === month && !d.only_unreadable);
  const minutes = listed.reduce((a, d) => a + d.minutes, 0);
  return (
    <div className="mb-8" data-month-grid="">
      <div className="mb-3">
        <StatLine
          items={[
            `기록된 날 ${listed.length}`,
            format_duration(minutes),
            `요약한 날 ${listed.filter((d) => d.headline).length}`,
          ]}
        />
      </div>
      <WeekdayHeader />
      <div className="cal-month grid grid-cols-7 gap-1">
        {month_grid(date).map((d) => {
          const inside = d.slice(0, 7) === month;
          const h = inside ? history?.get(d) : undefined;
          const running = inside && under_way(`day:${d}`);
          return (
            <button
              key={d}
              type="button"
              disabled={!inside || d > today}
              data-day={d}
              onClick={() => onOpenDay(d)}
              // Grows when the headline and both marks need more room, so
              // no mark ever lies over the headline.
              className={`cal-cell flex min-h-[96px] min-w-0 flex-col overflow-hidden rounded-md border border-line-soft p-1.5 text-left hover:bg-fg/[0.04] disabled:pointer-events-none ${
                !inside ? 'bg-fg/[0.03]' : ''
              } ${d === today ? 'bg-fg/[0.04]' : ''}`}
            >
              <DayHead date={d} today={today} dim={!inside || d > today} day={h} />
              {inside &&
                (running ? (
                  <span className="mt-1 flex items-center gap-1 text-[10.5px] text-muted">
                    <Spinner size={10} />
                    요약 만드는 중
                  </span>
                ) : h?.headline ? (
                  <p className="clamp-text mt-1 line-clamp-2 shrink-0 text-[11px] leading-snug text-muted" data-headline="">
                    {h.headline}
                  </p>
                ) : null)}
              {h && <Marks day={h} />}
            </button>
          );
        })}
      </div>
      <p className="mt-2 text-[11.5px] text-faint">
        날짜를 누르면 그날 요약이 일 보기로 열립니다. 남은 일·막힘 수는 그날 처음 기록된 항목 중 아직 닫히지 않은 수입니다.
      </p>
      <CompactLegend />
    </div>
  );
}

function LoaderBody<R>({ view, children }: { view: LoaderView<R>; children: (r: R) => ReactNode }) {
  if (view.error !== null) {
    return (
      <div data-load-error="">
        <EmptyState>{`불러오지 못했습니다: ${view.error}`}</EmptyState>
      </div>
    );
  }
  if (view.report === null) return <EmptyState>기록을 모으는 중…</EmptyState>;
  return <>{children(view.report)}</>;
}

export function DayReportLoader({ date, today }: { date: string; today: string }) {
  const { key, label } = report_job('day', date, today);
  const view = use_report_loader<Report>(key, label, (mode) => CommandApi.day(date, mode));
  return (
    <LoaderBody view={view}>
      {(r) => <DayReportView report={r} busy={view.busy} onGenerate={view.generate} />}
    </LoaderBody>
  );
}

export function WeekReportLoader({
  date,
  onOpenDay,
  strip = true,
}: {
  date: string;
  onOpenDay: (d: string) => void;
  strip?: boolean;
}) {
  const { key, label } = report_job('week', date, null);
  const view = use_report_loader<WeekReport>(key, label, (mode) => CommandApi.week(date, mode));
  return (
    <LoaderBody view={view}>
      {(r) => (
        <PeriodReportView report={r} busy={view.busy} onGenerate={view.generate} onOpenDay={onOpenDay} strip={strip} span="week" />
      )}
    </LoaderBody>
  );
}

export function MonthReportLoader({ date }: { date: string }) {
  const { key, label } = report_job('month', date, null);
  const view = use_report_loader<MonthReport>(key, label, (mode) => CommandApi.month(date, mode));
  return (
    <LoaderBody view={view}>
      {(r) => (
        <PeriodReportView
          report={{ ...r, week_start: date }}
          busy={view.busy}
          onGenerate={view.generate}
          onOpenDay={() => undefined}
          strip={false}
          span="month"
        />
      )}
    </LoaderBody>
  );
}
