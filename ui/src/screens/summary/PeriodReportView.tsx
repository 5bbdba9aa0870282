// A week's or a month's report: totals, the week's seven days, and what the
// agent wrote about the period.
import type { DayLine, WeekSummary } from '../../bridge/types';
import { BulletList, PageHeader, Section, StatLine } from '../../components/common';
import {
  agent_model_label,
  commit_count_text,
  format_duration,
  format_tokens,
  format_usd,
  pick_particle,
} from '../../lib/format';
import { use_show_cost } from '../../stores/showCost';
import { ExportMenu, GenerateButton, use_report_shortcut } from './controls';
import { add_days, WEEKDAY_NAMES } from './dates';
import { BlockersSection, SaveWarningLine, SummaryErrorLine, TimeBlocksSection, use_turn_highlight } from './DayReportView';
import { DiagramsSection } from './diagrams';

export interface PeriodReport {
  week_start: string;
  generated_at: number;
  days: DayLine[];
  summary?: WeekSummary | null;
  summary_error?: string | null;
  model?: string | null;
  provider?: string | null;
  /** Not stored: saved, but it may not survive a power cut (its flush to the disk failed). */
  save_warning?: string | null;
}

export interface PeriodTotals {
  minutes: number;
  commits: number;
  mine: number | null;
  cost: number;
  tokens: number;
  projects: [string, number][];
}

export function period_totals(days: readonly DayLine[]): PeriodTotals {
  let minutes = 0;
  let commits = 0;
  let mine: number | null = 0;
  let cost = 0;
  let tokens = 0;
  const projects = new Map<string, number>();
  for (const d of days) {
    minutes += d.minutes;
    commits += d.commits;
    mine = mine !== null && d.my_commits !== undefined && d.my_commits !== null ? mine + d.my_commits : null;
    cost += d.cost ?? 0;
    tokens += d.tokens ?? 0;
    if (d.projects && typeof d.projects === 'object') {
      for (const [name, m] of Object.entries(d.projects)) {
        if (typeof m === 'number') projects.set(name, (projects.get(name) ?? 0) + m);
      }
    }
  }
  // A stable sort keeps first-seen order among equal minutes.
  const ordered = [...projects.entries()].sort((a, b) => b[1] - a[1]);
  return { minutes, commits, mine: days.length === 0 ? null : mine, cost, tokens, projects: ordered };
}

export function period_title(summary: WeekSummary | null | undefined, has_days: boolean, span: 'week' | 'month'): string {
  if (summary) return summary.headline;
  const unit = span === 'month' ? '달' : '주';
  if (!has_days) return `이 ${pick_particle(unit, '은', '는')} 기록된 작업이 없습니다.`;
  return `아직 ${span === 'month' ? '월간' : '주간'} 요약을 만들지 않았습니다.`;
}

export function print_eyebrow(week_start: string, span: 'week' | 'month'): string {
  if (span === 'month') return `${week_start.slice(0, 4)}년 ${Number(week_start.slice(5, 7))}월`;
  return `${week_start} 주`;
}

export function PeriodReportView({
  report,
  busy,
  onGenerate,
  onOpenDay,
  strip = true,
  span = 'week',
}: {
  report: PeriodReport;
  busy: number | null;
  onGenerate: (refresh: boolean) => void;
  onOpenDay: (date: string) => void;
  strip?: boolean;
  span?: 'week' | 'month';
}) {
  const show_cost = use_show_cost();
  const [, on] = use_turn_highlight();
  const summary = report.summary ?? null;
  const has_days = report.days.length > 0;
  const t = period_totals(report.days);
  use_report_shortcut(has_days && busy === null, () => onGenerate(summary !== null));
  const kind_word = span === 'month' ? '월간' : '주간';

  return (
    <article data-report={span} data-date={report.week_start}>
      <PageHeader
        eyebrow={
          <>
            <span className="print:hidden">{`${kind_word} 요약`}</span>
            <span className="hidden print:inline">{print_eyebrow(report.week_start, span)}</span>
          </>
        }
        action={
          has_days ? (
            <div className="flex items-center gap-2">
              <GenerateButton has={summary !== null} busy={busy} onGenerate={onGenerate} label={`${kind_word} 요약 만들기`} />
              <ExportMenu kind={span} date={report.week_start} disabled={summary === null} />
            </div>
          ) : undefined
        }
        title={period_title(summary, has_days, span)}
      />
      <StatLine
        items={[
          format_duration(t.minutes),
          `기록된 날 ${report.days.length}`,
          `프로젝트 ${t.projects.length}`,
          commit_count_text(t.commits, t.mine),
          show_cost && t.cost > 0 && `환산 비용 ${format_usd(t.cost)}`,
          t.tokens > 0 && `토큰 ${format_tokens(t.tokens)}`,
        ]}
      />
      {strip && span === 'week' && <WeekStrip weekStart={report.week_start} days={report.days} onOpenDay={onOpenDay} />}
      <SummaryErrorLine error={report.summary_error} kept={summary !== null} />
      <SaveWarningLine warning={report.save_warning} />
      {summary && (
        <>
          <TimeBlocksSection blocks={summary.time ?? []} on={on} usual={null} total={t.minutes} spent={null} />
          <BlockersSection items={summary.blockers ?? []} on={on} />
          <DiagramsSection items={summary.visuals ?? []} />
        </>
      )}
      {t.projects.length > 0 && (
        <Section title="프로젝트별 요약">
          {t.projects.map(([name, minutes]) => {
            const p = summary?.projects.find((x) => x.name === name) ?? null;
            return (
              <div key={name} className="mb-6" data-project={name}>
                <div className="flex items-baseline gap-2">
                  <h3 className="text-[15px] font-medium">{name}</h3>
                  <span className="text-muted">{format_duration(minutes)}</span>
                </div>
                {p && (
                  <>
                    <p className="mt-1">{p.summary}</p>
                    <BulletList title="끝낸 일" items={p.shipped} />
                    <BulletList title="아직 못 끝낸 일" items={p.ongoing} />
                    <BulletList title="다음 할 일" items={p.next} />
                  </>
                )}
              </div>
            );
          })}
        </Section>
      )}
      {summary && summary.analysis && (summary.analysis.observations.length > 0 || summary.analysis.suggestions.length > 0) && (
        <Section title="작업 특징·개선점">
          <BulletList title="작업 특징" items={summary.analysis.observations} />
          <BulletList title="개선 제안" items={summary.analysis.suggestions} />
        </Section>
      )}
      {summary && report.model && (
        <p className="mt-10 text-[11.5px] text-faint" data-closing="">
          {span === 'month'
            ? `요약은 ${agent_model_label(report.provider ?? 'claude', report.model)}가 주간 요약과 날짜별 요약을 읽고 썼습니다. 주간 요약을 먼저 만들어 두면 더 자세해집니다.`
            : `요약은 ${agent_model_label(report.provider ?? 'claude', report.model)}가 날짜별 요약과 기록을 읽고 썼습니다. 하루 요약이 없는 날은 기록 수치·커밋·세션 제목만으로 썼습니다.`}
        </p>
      )}
    </article>
  );
}

function WeekStrip({ weekStart, days, onOpenDay }: { weekStart: string; days: readonly DayLine[]; onOpenDay: (d: string) => void }) {
  return (
    <div className="week-strip mt-5 grid gap-1.5" data-strip="">
      {WEEKDAY_NAMES.map((name, i) => {
        const date = add_days(weekStart, i);
        const line = days.find((d) => d.date === date) ?? null;
        return (
          <button
            key={date}
            type="button"
            disabled={!line}
            onClick={() => onOpenDay(date)}
            data-strip-day={date}
            // As tall as its row needs: the headline shows whole lines only.
            className="flex min-h-[100px] min-w-0 flex-col rounded-md border border-line-soft p-2 text-left hover:bg-fg/[0.04] disabled:pointer-events-none"
          >
            <div className="flex w-full flex-wrap items-baseline justify-between gap-x-1.5" data-strip-head="">
              <span className={`whitespace-nowrap ${line ? '' : 'text-faint'}`}>
                <span className="text-[11px] text-muted">{name}</span> {Number(date.slice(8, 10))}
              </span>
              {line && <span className="whitespace-nowrap text-[11px] text-muted">{format_duration(line.minutes)}</span>}
            </div>
            {line?.headline && (
              <p className="clamp-text mt-1 line-clamp-4 shrink-0 text-[11.5px] leading-snug text-muted" data-headline="">
                {line.headline}
              </p>
            )}
          </button>
        );
      })}
    </div>
  );
}
