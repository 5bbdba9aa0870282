// One day's report: figures, the request timeline, what the agent wrote
// about the day, and each project's commits and sessions. Agent-written
// text is only ever rendered as text.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { MouseEvent as ReactMouseEvent } from 'react';
import type { Blocker, OpenItem, ProjectDigest, Report, TimeBlock, Turn } from '../../bridge/types';
import { BulletList, Disclosure, HourStrip, PageHeader, Section, StatLine } from '../../components/common';
import {
  agent_model_label,
  cache_hit_percent,
  commit_count_text,
  commit_lines_text,
  format_clock,
  format_day_label,
  format_duration,
  format_tokens,
  format_usd,
  session_name,
  tilde_home,
  total_tokens,
} from '../../lib/format';
import { on_scheme_change } from '../../stores/colorScheme';
import { use_show_cost } from '../../stores/showCost';
import { ExportMenu, GenerateButton, use_report_shortcut } from './controls';
import { format_month_day } from './dates';
import type { Axis, TurnSpan } from './dayModel';
import {
  blend_rgb,
  is_continued,
  blocker_turns,
  block_share,
  has_records,
  has_turns,
  project_turns,
  local_clock,
  span_box,
  spans_axis,
  turn_spans,
  turn_map,
  turn_marked,
  turn_spend_text,
  turn_tooltip,
  usual_aside,
} from './dayModel';
import { OpenItemKindBadge, use_open_items } from './openItems';
import { DiagramsSection } from './diagrams';
import { read_color_token } from './mermaid';
import { print_prep } from './printPrep';

export type HighlightOn = (ids: readonly string[]) => {
  onPointerEnter: () => void;
  onPointerLeave: () => void;
  onFocus: () => void;
  onBlur: () => void;
};

export function use_turn_highlight(): [ReadonlySet<string>, HighlightOn] {
  const [focus, set_focus] = useState<ReadonlySet<string>>(new Set());
  const on: HighlightOn = (ids) => ({
    onPointerEnter: () => set_focus(new Set(ids)),
    onPointerLeave: () => set_focus(new Set()),
    onFocus: () => set_focus(new Set(ids)),
    onBlur: () => set_focus(new Set()),
  });
  return [focus, on];
}

export function SummaryErrorLine({ error, kept }: { error: string | null | undefined; kept: boolean }) {
  if (!error) return null;
  return (
    <p className="mt-3 text-muted" data-summary-error="">
      {`${kept ? '다시 만들지 못해 이전 요약을 그대로 둡니다' : '요약을 만들지 못했습니다'}: ${error}`}
    </p>
  );
}

/** The job saved the report, but its flush to the disk failed. */
export function SaveWarningLine({ warning }: { warning: string | null | undefined }) {
  if (!warning) return null;
  return (
    <p className="mt-3 text-muted" data-save-warning="">
      {warning}
    </p>
  );
}

export function DayReportView({
  report,
  busy,
  onGenerate,
}: {
  report: Report;
  busy: number | null;
  onGenerate: (refresh: boolean) => void;
}) {
  const show_cost = use_show_cost();
  const [focus, on] = use_turn_highlight();
  const records = has_records(report);
  const summary = report.summary ?? null;
  const m = report.digest.metrics;
  const spent = useMemo(() => turn_map(report), [report]);
  use_report_shortcut(records && busy === null, () => onGenerate(summary !== null));

  const usage = m.usage ?? null;
  const hit = usage ? cache_hit_percent(usage.tokens) : null;
  const title = summary ? summary.headline : records ? '아직 요약을 만들지 않았습니다.' : '이 날은 기록된 작업이 없습니다.';

  return (
    <article data-report="day" data-date={report.date}>
      <PageHeader
        eyebrow={
          <>
            <span className="print:hidden">하루 요약</span>
            <span className="hidden print:inline">{format_day_label(report.date)}</span>
          </>
        }
        action={
          records ? (
            <div className="flex items-center gap-2">
              <GenerateButton has={summary !== null} busy={busy} onGenerate={onGenerate} label="요약 만들기" />
              <ExportMenu kind="day" date={report.date} disabled={summary === null} />
            </div>
          ) : undefined
        }
        title={title}
      />
      {records && (
        <StatLine
          items={[
            format_duration(m.active_minutes),
            `프로젝트 ${report.digest.projects.length}`,
            `세션 ${m.sessions}`,
            `요청 ${m.prompts}`,
            commit_count_text(m.commits, m.my_commits),
            m.commits > 0 && commit_lines_text(m, report.digest.projects.flatMap((p) => p.commits)),
            usage && show_cost && (usage.cost ?? 0) > 0 && `환산 비용 ${format_usd(usage.cost ?? 0)}`,
            usage && `토큰 ${format_tokens(total_tokens(usage.tokens))}`,
            usage && hit !== null && `캐시 적중률 ${hit}%`,
          ]}
        />
      )}
      {records && !has_turns(report) && (
        <div className="mt-5">
          <HourStrip counts={m.by_hour} />
        </div>
      )}
      {has_turns(report) && (
        <RequestTimeline projects={report.digest.projects} blockers={summary?.blockers ?? []} focus={focus} />
      )}
      <SummaryErrorLine error={report.summary_error} kept={summary !== null} />
      <SaveWarningLine warning={report.save_warning} />
      {summary && (
        <>
          <TimeBlocksSection
            blocks={summary.time ?? []}
            on={on}
            usual={report.usual_minutes ?? null}
            total={m.active_minutes}
            spent={spent}
            showCost={show_cost}
          />
          <BlockersSection items={summary.blockers ?? []} on={on} />
          <DayItemsSection date={report.date} />
          <DiagramsSection items={summary.visuals ?? []} />
        </>
      )}
      {records && (
        <Section title="프로젝트별 요약">
          {report.digest.projects.map((p, i) => (
            <ProjectEntry key={`${p.name}-${i}`} project={p} summary={summary?.projects.find((s) => s.name === p.name) ?? null} />
          ))}
        </Section>
      )}
      {summary && summary.analysis && (summary.analysis.observations.length > 0 || summary.analysis.suggestions.length > 0) && (
        <Section title="작업 특징·개선점" aside={`도구 호출 ${m.tool_calls} · 오류 ${m.tool_errors} · 권한 거절 ${m.denials}`}>
          <BulletList title="작업 특징" items={summary.analysis.observations} />
          <BulletList title="개선 제안" items={summary.analysis.suggestions} />
        </Section>
      )}
      {records && (
        <p className="mt-10 text-[11.5px] text-faint" data-closing="">
          {/* Only a summary has a writer: a failed run names a model but wrote nothing. */}
          {summary && report.model
            ? `요약은 ${agent_model_label(report.provider ?? 'claude', report.model)}가 이 날의 작업 기록을 읽고 썼습니다. `
            : ''}
          작업 시간은 기록으로 계산한 추정치입니다. 10분 넘게 쉰 구간은 빼고, 동시에 돌린 작업은 두 번 세지 않습니다.
        </p>
      )}
    </article>
  );
}

// The bars are drawn on one canvas per project: a day of thousands of
// requests would otherwise be thousands of elements to style, lay out and
// update on every hover.
export function RequestTimeline({
  projects,
  blockers,
  focus,
}: {
  projects: readonly ProjectDigest[];
  blockers: readonly Blocker[];
  focus: ReadonlySet<string>;
}) {
  // A hover changes only the focus: the rows, hours and axis of the day are
  // worked out once per report.
  const day = useMemo(() => {
    const clock = local_clock();
    const rows = projects
      .map((p) => ({ p, spans: turn_spans(project_turns(p), clock) }))
      .filter((r) => r.spans.length > 0);
    const turns = rows.flatMap((r) => r.spans.map((s) => s.turn));
    return {
      rows,
      spans: rows.map((r) => r.spans),
      turns,
      axis: spans_axis(rows.flatMap((r) => r.spans)),
      requests: turns.filter((t) => !is_continued(t)).length,
    };
  }, [projects]);
  const dark = useMemo(() => blocker_turns(blockers), [blockers]);
  const { rows, axis, turns, requests } = day;
  const continued = turns.length - requests;
  const faded = focus.size === 0 ? 0 : turns.filter((t) => !focus.has(t.id)).length;
  return (
    <figure
      className="mt-6"
      role="img"
      aria-label={`${axis.from}시부터 ${axis.to}시까지 프로젝트별 요청 타임라인`}
      data-timeline=""
      data-bars={requests}
      data-continued={continued}
      data-dark={turns.filter((t) => dark.has(t.id)).length}
      data-faded={faded}
    >
      <div className="flex">
        <div className="w-[7.5rem] shrink-0" />
        <div className="relative h-4 flex-1">
          {axis.ticks.map((h, i) => (
            <span
              key={h}
              // The last label ends at the track's end instead of centring
              // past it, where print cut it to its first digit.
              className={`absolute whitespace-nowrap font-mono text-[10px] text-faint ${
                i === axis.ticks.length - 1 && i > 0 ? '-translate-x-full' : '-translate-x-1/2'
              }`}
              style={{ left: `${((h - axis.from) / axis.span) * 100}%` }}
              data-hour={h}
            >
              {h}
            </span>
          ))}
        </div>
      </div>
      <div className="relative">
        {rows.map(({ p }, i) => (
          <div key={`${p.name}-${i}`} className="flex h-[29px] border-t border-line-soft">
            <div className="w-[7.5rem] shrink-0 truncate pr-3 text-right text-[12px] leading-7 text-muted" title={p.name}>
              {p.name}
            </div>
            <div className="relative h-7 flex-1">
              {axis.ticks.map((h) => (
                <span
                  key={h}
                  aria-hidden="true"
                  className="absolute top-0 h-full w-px bg-line-soft"
                  style={{ left: `${((h - axis.from) / axis.span) * 100}%` }}
                />
              ))}
            </div>
          </div>
        ))}
        <TimelineBars rows={day.spans} axis={axis} dark={dark} focus={focus} />
      </div>
      <figcaption className="mt-2 text-[11.5px] text-faint">
        막대 하나가 요청 하나입니다. 진한 막대는 막힌 작업에 들어간 요청, 위의 점은 오류나 중단이 있던 요청입니다.
        {continued > 0 && ' 막대 밑의 가는 줄은 앞선 대화에서 이어진 작업입니다.'}
      </figcaption>
    </figure>
  );
}

const ROW = 29; // the 28 px track and its 1 px line above
const BAR_TOP = 7;
const BAR_HEIGHT = 16;
const MIN_BAR = 3;
// Work continued from an earlier conversation: a thin line under the bars.
const LINE_TOP = BAR_TOP + BAR_HEIGHT + 1;
const LINE_HEIGHT = 2;

interface Bar {
  turn: Turn;
  x: number;
  w: number;
}

function layout_bars(spans: readonly TurnSpan[], axis: Axis, width: number): Bar[] {
  return spans.map((s) => {
    const box = span_box(s, axis);
    return { turn: s.turn, x: box.left * width, w: Math.max(MIN_BAR, box.width * width) };
  });
}

/** The turn under a point of the tracks, the last drawn (topmost) first. */
function bar_at(rows: readonly Bar[][], x: number, y: number): Turn | null {
  const row = rows[Math.floor(y / ROW)];
  const inner = y % ROW;
  if (!row || inner < BAR_TOP - 2 || inner > LINE_TOP + LINE_HEIGHT + 1) return null;
  for (let i = row.length - 1; i >= 0; i--) {
    const b = row[i];
    if (x >= b.x && x <= b.x + b.w) return b.turn;
  }
  return null;
}

// One canvas over the tracks of every row.
function TimelineBars({
  rows,
  axis,
  dark,
  focus,
}: {
  rows: readonly (readonly TurnSpan[])[];
  axis: Axis;
  dark: ReadonlySet<string>;
  focus: ReadonlySet<string>;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [width, set_width] = useState(0);
  const [print, set_print] = useState(false);
  const [scheme, set_scheme] = useState(0);
  const bars = useMemo(() => rows.map((spans) => layout_bars(spans, axis, width)), [rows, axis, width]);
  const bars_ref = useRef(bars);
  bars_ref.current = bars;

  // The width is read before the first paint, so the page is laid out once
  // and shown with its bars drawn rather than drawn again a frame later.
  useLayoutEffect(() => {
    if (canvas.current) set_width(canvas.current.clientWidth);
  }, []);

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const ro = new ResizeObserver(() => set_width(el.clientWidth));
    ro.observe(el);
    const off_scheme = on_scheme_change(() => set_scheme((n) => n + 1));
    // Printing waits until the bars are drawn again in print colours.
    const off_print = print_prep.add(async (flag) => {
      set_print(flag);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    });
    return () => {
      ro.disconnect();
      off_scheme();
      off_print();
    };
  }, []);

  // Drawn in the commit, so a hover is on screen in the same frame.
  useLayoutEffect(() => {
    const el = canvas.current;
    if (!el || width === 0) return;
    // Twice the pixels for print, so the bars stay sharp in a PDF.
    const ratio = Math.max(print ? 2 : 1, window.devicePixelRatio || 1);
    const height = rows.length * ROW;
    const w = Math.round(width * ratio);
    const h = Math.round(height * ratio);
    if (el.width !== w || el.height !== h) {
      el.width = w;
      el.height = h;
    }
    // A plain memory canvas: a few thousand rectangles need no GPU, and
    // setting one up per page costs more than drawing them.
    const ctx = el.getContext('2d', { willReadFrequently: true });
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const rgb = (name: string) => read_color_token(name).slice(4, -1).split(',').map(Number);
    const ink = print ? [24, 24, 27] : rgb('text');
    const ground = print ? [255, 255, 255] : rgb('canvas');
    const accent = `rgb(${print ? '24,24,27' : read_color_token('accent').slice(4, -1)})`;
    // Every tone is opaque, blended over the page: a hundred overlapping
    // requests stay the tone of one, and only a blocked request is dark.
    const tones = [0.3, 0.7, 1].map((a) => [`rgb(${blend_rgb(ground, ink, a)})`, `rgb(${blend_rgb(ground, ink, a * 0.25)})`]);
    const tone = (alpha: 0 | 1 | 2, faded: boolean) => tones[alpha][faded ? 1 : 0];
    const is_faded = (t: Turn) => focus.size > 0 && !focus.has(t.id);
    ctx.lineWidth = 1;
    // Faded marks first, then plain requests, then blocked ones on top.
    // Each layer sets its colours once rather than per bar: the marks of a
    // layer sit above its bars and never overlap them, so they can follow
    // the bars, and every bar is drawn in the order it always was.
    const layer = (t: Turn) => (dark.has(t.id) ? 2 : 0) + (is_faded(t) ? 0 : 1);
    for (let pass = 0; pass < 4; pass++) {
      const faded = pass % 2 === 0;
      const blocked = pass >= 2;
      const marks: number[] = [];
      ctx.fillStyle = tone(blocked ? 1 : 0, faded);
      ctx.strokeStyle = tone(2, faded);
      bars.forEach((row, r) => {
        const top = r * ROW + BAR_TOP;
        for (const b of row) {
          const t = b.turn;
          if (layer(t) !== pass) continue;
          if (is_continued(t)) {
            ctx.fillRect(b.x, r * ROW + LINE_TOP, b.w, LINE_HEIGHT);
            continue;
          }
          ctx.fillRect(b.x, top, b.w, BAR_HEIGHT);
          if (blocked) ctx.strokeRect(b.x + 0.5, top + 0.5, b.w - 1, BAR_HEIGHT - 1);
          if (turn_marked(t)) marks.push(b.x + 2, top - 4);
        }
      });
      if (marks.length > 0) {
        ctx.globalAlpha = faded ? 0.25 : 1;
        ctx.fillStyle = accent;
        for (let i = 0; i < marks.length; i += 2) {
          ctx.beginPath();
          ctx.arc(marks[i], marks[i + 1], 2, 0, Math.PI * 2);
          ctx.fill();
        }
        ctx.globalAlpha = 1;
      }
    }
  }, [rows, bars, dark, focus, width, print, scheme]);

  // The tooltip of the bar under the pointer.
  const on_move = (e: ReactMouseEvent<HTMLCanvasElement>) => {
    const el = e.currentTarget;
    const r = el.getBoundingClientRect();
    const t = bar_at(bars_ref.current, e.clientX - r.left, e.clientY - r.top);
    const title = t ? turn_tooltip(t) : '';
    if (el.title !== title) el.title = title;
  };

  return (
    <canvas
      ref={canvas}
      className="absolute inset-y-0 left-[7.5rem] right-0 h-full w-[calc(100%-7.5rem)]"
      onMouseMove={on_move}
      data-rows={rows.map((r) => r.length).join(',')}
    />
  );
}

export function TimeBlocksSection({
  blocks,
  on,
  usual,
  total,
  spent,
  showCost = true,
}: {
  blocks: readonly TimeBlock[];
  on: HighlightOn;
  usual: number | null;
  total: number;
  spent: Map<string, Turn> | null;
  showCost?: boolean;
}) {
  if (blocks.length === 0) return null;
  const longest = Math.max(1, ...blocks.map((b) => b.minutes));
  const sum = blocks.reduce((a, b) => a + b.minutes, 0) || 1;
  return (
    <Section title="작업별 시간" aside={usual_aside(total, usual)} id="time-blocks">
      <ul>
        {blocks.map((b, i) => (
          <li key={i} tabIndex={0} className="group mb-3 rounded outline-none" data-block={i} {...on(b.turns)}>
            <div className="flex items-baseline justify-between gap-3">
              <span>
                {b.label}
                {b.project && <span className="ml-1.5 text-[11.5px] text-faint">{b.project}</span>}
              </span>
              <span className="shrink-0 text-muted" data-block-figures="">
                {format_duration(b.minutes)}
                <span className="text-faint">{` · ${block_share(b.minutes, sum)}%`}</span>
                {turn_spend_text(b.turns, spent, showCost)}
              </span>
            </div>
            <div className="mt-1 h-1 rounded-full bg-fg/[0.06]">
              <div
                className="h-1 rounded-full bg-fg/30 group-hover:bg-fg/60 group-focus:bg-fg/60"
                style={{ width: `${(b.minutes / longest) * 100}%` }}
              />
            </div>
            {b.note && <p className="mt-1 text-[12px] text-muted">{b.note}</p>}
          </li>
        ))}
      </ul>
    </Section>
  );
}

export function BlockersSection({ items, on }: { items: readonly Blocker[]; on: HighlightOn }) {
  if (items.length === 0) return null;
  const total = items.reduce((a, b) => a + b.minutes, 0);
  return (
    <Section title="막힌 작업" aside={`막힌 작업에 쓴 시간 ${format_duration(total)}`} id="blockers">
      <ul>
        {items.map((b, i) => (
          <li key={i} tabIndex={0} className="mb-3 rounded outline-none" data-blocker={i} {...on(b.turns)}>
            <div className="flex items-baseline gap-2">
              <span className="font-medium">{b.title}</span>
              <span className="text-muted">{format_duration(b.minutes)}</span>
              <span
                className={`rounded border px-1.5 text-[11px] ${b.resolved ? 'border-line text-faint' : 'border-fg/50 text-fg'}`}
              >
                {b.resolved ? '풀림' : '안 풀림'}
              </span>
            </div>
            <dl className="mt-1 grid grid-cols-[auto_1fr] gap-x-3 text-[12.5px]">
              {(
                [
                  ['근거', b.signal, 'text-muted'],
                  ['원인', b.cause, 'text-muted'],
                  ['예방법', b.fix, 'text-fg'],
                ] as const
              )
                .filter(([, text]) => text)
                .map(([label, text, look]) => (
                  <div key={label} className="contents">
                    <dt className="text-faint">{label}</dt>
                    <dd className={look}>{text}</dd>
                  </div>
                ))}
            </dl>
          </li>
        ))}
      </ul>
    </Section>
  );
}

export function day_items(items: readonly OpenItem[], date: string): { closed: OpenItem[]; fresh: OpenItem[] } {
  return {
    closed: items.filter((i) => i.closed_on === date && i.closed_how !== '직접 닫음'),
    fresh: items.filter((i) => i.since === date),
  };
}

export function DayItemsSection({ date }: { date: string }) {
  const { items } = use_open_items();
  if (items === null) return null;
  const { closed, fresh } = day_items(items, date);
  if (closed.length === 0 && fresh.length === 0) return null;
  return (
    <Section title="이날 처음 기록된 일과 닫힌 일" id="day-items">
      <ul>
        {closed.map((i) => (
          <li key={`c-${i.id}`} className="flex items-center gap-2 py-0.5">
            <span className="inline-flex h-[18px] items-center rounded border border-line px-1.5 text-[11px] text-faint">
              {i.closed_how}
            </span>
            <span className="min-w-0 flex-1 line-through decoration-faint">{i.text}</span>
            <span className="shrink-0 text-[11.5px] text-faint">{`첫 기록 ${format_month_day(i.since)}`}</span>
          </li>
        ))}
        {fresh.map((i) => (
          <li key={`n-${i.id}`} className="flex items-center gap-2 py-0.5">
            <OpenItemKindBadge kind={i.kind} />
            <span className={`min-w-0 flex-1 ${i.closed_on ? 'line-through decoration-faint' : ''}`}>{i.text}</span>
            <span className="shrink-0 text-[11.5px] text-faint">
              {i.closed_on ? `${format_month_day(i.closed_on)} ${i.closed_how ?? ''}` : i.project}
            </span>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function ProjectEntry({
  project,
  summary,
}: {
  project: ProjectDigest;
  summary: { summary: string; done: string[]; in_progress: string[]; next: string[] } | null;
}) {
  const pm = project.metrics;
  return (
    <div className="mb-6" data-project={project.name}>
      <div className="flex items-baseline gap-2">
        <h3 className="text-[15px] font-medium" title={project.root}>
          {project.name}
        </h3>
        <span className="text-muted">
          {`${format_duration(pm.active_minutes)} · 세션 ${pm.sessions} · ${commit_count_text(pm.commits, pm.my_commits)}`}
        </span>
      </div>
      {summary && (
        <>
          <p className="mt-1">{summary.summary}</p>
          <BulletList title="끝낸 일" items={summary.done} />
          <BulletList title="아직 못 끝낸 일" items={summary.in_progress} />
          <BulletList title="다음 할 일" items={summary.next} />
        </>
      )}
      <div className="mt-2 grid grid-cols-2 gap-4">
        {project.commits.length > 0 ? (
          <Disclosure label={`커밋 ${project.commits.length}`}>
            <ul>
              {project.commits.map((c, i) => (
                <li key={i}>
                  <span className="font-mono">{c.repo ? `${c.repo} ${c.hash}` : c.hash}</span>
                  {` ${c.subject} `}
                  <span className="font-mono">{`+${c.insertions} \u2212${c.deletions}`}</span>
                  {c.mine === false && c.author ? ` · ${c.author}` : ''}
                </li>
              ))}
            </ul>
          </Disclosure>
        ) : (
          <div />
        )}
        <Disclosure label={`세션 ${project.sessions.length}`}>
          <ul>
            {project.sessions.map((s, i) => (
              <li key={i}>
                <span className="font-mono">{`${format_clock(s.first_at)}\u2013${format_clock(s.last_at)}`}</span>
                {` ${session_name(s) ?? '제목 없음'}`}
                {s.branch && <span className="ml-1 font-mono">{s.branch}</span>}
              </li>
            ))}
          </ul>
          <div className="mt-1 font-mono text-[11px] text-faint">{tilde_home(project.root)}</div>
        </Disclosure>
      </div>
    </div>
  );
}
