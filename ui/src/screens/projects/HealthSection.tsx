// A project's checks over the last 30 days, the chart of blocker kinds by
// day, the classification run and the commands that failed on several days.
import { useEffect, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { Evidence, KindStat, ProjectHealth } from '../../bridge/types';
import { Button, Disclosure, EmptyState, Section, Spinner, StatLine } from '../../components/common';
import { format_day_label, format_duration } from '../../lib/format';
import { JOB_CLASSIFY, cell_edge, labels_by_day, last_30_days, latest_evidence, month_day } from './projects';
import type { CellEdge } from './projects';
import { use_job_run } from './useJobRun';

export function HealthSection({
  health,
  onOpenDay,
  onChanged,
}: {
  health: ProjectHealth;
  onOpenDay: (date: string) => void;
  onChanged: () => void;
}) {
  const unclassified = health.kinds.find((k) => k.kind === 'unclassified')?.blockers ?? 0;
  const n = health.session_attributed_days;
  return (
    <Section title="점검" aside={<span className="text-[11.5px] text-faint">최근 30일 · 시간은 기록에서 셈 · 유형은 모델이 붙임</span>}>
      <StatLine
        items={[
          // The time of the project's requests (a request counts the time
          // until its next moment on the day's one timeline), not the
          // project's own work time that its day rows show: said so, as the
          // two differ when other projects' sessions ran alongside.
          `최근 30일 요청에 든 시간 ${format_duration(health.active_minutes)}`,
          `막힘에 걸린 요청 ${format_duration(health.blocked_minutes)}`,
          health.interrupted > 0 && `중단 ${health.interrupted}`,
          health.denials > 0 && `권한 거절 ${health.denials}`,
        ]}
      />
      {health.checks.length === 0 ? (
        <EmptyState>반복되는 막힘이 없습니다.</EmptyState>
      ) : (
        <ul className="mt-3">
          {health.checks.map((c, i) => (
            <li key={i} className="border-t border-line-soft py-2 first:border-t-0" data-check="">
              <div className="text-[13px] text-fg">{c.title}</div>
              <Disclosure label={`근거 ${c.evidence.length}`}>
                <EvidenceList list={c.evidence} onOpenDay={onOpenDay} />
              </Disclosure>
            </li>
          ))}
        </ul>
      )}
      {health.kinds.length > 0 && <BlockerKindsChart kinds={health.kinds} onOpenDay={onOpenDay} />}
      <ClassifyButton count={unclassified} stamp={health} onDone={onChanged} />
      {health.repeated_errors.length > 0 && (
        <div className="mt-3">
          <Disclosure label={`여러 날 실패한 명령 ${health.repeated_errors.length}`}>
            {health.repeated_errors.map((e, i) => (
              <div key={i}>
                <span className="font-mono text-fg">{e.command}</span>
                <span className="text-faint">{` ${e.days}일 · ${e.failures}번`}</span>
              </div>
            ))}
          </Disclosure>
        </div>
      )}
      {(n > 0 || health.issues_tracked_since) && (
        <p className="mt-3 text-[11.5px] text-faint">
          {(n > 0 ? `${n}일은 세션을 시작한 폴더 기준으로 셈. ` : '') +
            (health.issues_tracked_since ? `이슈 추적은 ${health.issues_tracked_since}부터.` : '')}
        </p>
      )}
    </Section>
  );
}

export function EvidenceList({ list, onOpenDay }: { list: readonly Evidence[]; onOpenDay: (date: string) => void }) {
  return (
    <div className="flex flex-col items-start gap-0.5">
      {list.map((e, i) => (
        <button
          key={i}
          type="button"
          onClick={() => onOpenDay(e.date)}
          className="text-left text-[12.5px] text-muted hover:text-fg"
          data-evidence={e.date}
        >
          <span className="font-mono text-faint">{month_day(e.date)}</span> {e.label}
        </button>
      ))}
    </div>
  );
}

export function BlockerKindsChart({ kinds, onOpenDay }: { kinds: readonly KindStat[]; onOpenDay: (date: string) => void }) {
  const days = last_30_days();
  return (
    <div className="mt-4" data-kinds-chart="">
      <div className="mb-2 text-[11.5px] text-faint" data-kinds-head="">
        {`막힌 유형 · 최근 30일 (${month_day(days[0])} → ${month_day(days[days.length - 1])}) · 점을 누르면 그날 요약`}
      </div>
      {kinds.map((k) => {
        const by_day = labels_by_day(k.evidence);
        const latest = latest_evidence(k.evidence);
        return (
          <div key={k.kind} className="grid grid-cols-[8.5rem_3rem_minmax(0,1fr)] items-center gap-x-2 py-1 text-[12.5px]" data-kind={k.kind}>
            <span className="truncate text-muted">{k.label}</span>
            <span className="text-faint">{`${k.blockers}건`}</span>
            <div className="flex gap-[3px]">
              {days.map((d, i) => (
                <DayCell key={d} date={d} labels={by_day.get(d) ?? null} edge={cell_edge(i)} onOpenDay={onOpenDay} />
              ))}
            </div>
            {latest && (
              <div className="col-start-3 truncate text-[11.5px] text-faint" data-kind-latest="">
                {`최근: ${latest.label}`}
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

export function DayCell({
  date,
  labels,
  edge,
  onOpenDay,
}: {
  date: string;
  labels: readonly string[] | null;
  edge: CellEdge;
  onOpenDay: (date: string) => void;
}) {
  const [hover, set_hover] = useState(false);
  const align = edge === 'start' ? 'left-0' : edge === 'end' ? 'right-0' : 'left-1/2 -translate-x-1/2';
  const card = hover && (
    <div
      role="tooltip"
      data-day-card={edge}
      className={`pointer-events-none absolute bottom-full z-10 mb-1.5 w-max max-w-[18rem] rounded-md border border-line bg-elevated px-2.5 py-1.5 text-[12px] shadow-sm ${align}`}
    >
      <div className="text-fg">{format_day_label(date)}</div>
      {labels ? (
        labels.map((l, i) => (
          <div key={i} className="text-muted">
            {l}
          </div>
        ))
      ) : (
        <div className="text-faint">막힘 없음</div>
      )}
    </div>
  );
  const events = { onMouseEnter: () => set_hover(true), onMouseLeave: () => set_hover(false) };
  if (!labels) {
    return (
      <div className="relative h-[10px] flex-1 rounded-[2px] bg-fg/[0.06]" data-day={date} {...events}>
        {card}
      </div>
    );
  }
  return (
    <button
      type="button"
      aria-label={`${format_day_label(date)} · ${labels.join(', ')}`}
      onClick={() => onOpenDay(date)}
      data-day={date}
      data-fill={labels.length > 1 ? '90' : '55'}
      className={`relative h-[10px] flex-1 rounded-[2px] hover:bg-fg ${labels.length > 1 ? 'bg-fg/90' : 'bg-fg/55'}`}
      {...events}
    >
      {card}
    </button>
  );
}

/**
 * The labelling runs over every project's blockers and answers their total;
 * inside one project the message counts that project's own: how many of its
 * unlabelled blockers the reload that follows the run no longer finds.
 * `stamp` changes with every reload of the project's health.
 */
export function ClassifyButton({ count, stamp, onDone }: { count: number; stamp?: unknown; onDone: () => void }) {
  const before = useRef(count);
  const finished = useRef<{ before: number; stamp: unknown } | null>(null);
  const seen = useRef({ count, stamp });
  seen.current = { count, stamp };
  const run = use_job_run(
    JOB_CLASSIFY,
    () => CommandApi.classifyBlockers(),
    (n: number) => {
      finished.current = stamp === undefined ? null : { before: before.current, stamp: seen.current.stamp };
      return `${n}건에 유형을 붙였습니다`;
    },
    onDone,
  );
  useEffect(() => {
    if (run.running) before.current = count;
    // Only the start of a run sets the count to compare with.
  }, [run.running]);
  let message = run.message;
  const done = finished.current;
  if (done && message !== null && message.endsWith('건에 유형을 붙였습니다')) {
    // Until the reload answers, the project's count is not known yet.
    message = done.stamp === stamp ? null : `${Math.max(0, done.before - count)}건에 유형을 붙였습니다`;
  }
  if (run.running) {
    return (
      <p className="mt-3 flex items-center gap-1.5 text-muted" data-classify="running">
        <Spinner size={10} />
        {`막힘 유형을 붙이는 중 · ${run.seconds}초`}
      </p>
    );
  }
  return (
    <div className="mt-3 flex flex-wrap items-center gap-2 text-faint" data-classify="">
      {count > 0 && (
        <>
          <span>{`유형 없는 막힘 ${count}건`}</span>
          <Button onClick={run.start} tooltip="막힘의 제목·근거·원인만 요약 에이전트에 보내 유형을 붙입니다">
            유형 붙이기
          </Button>
        </>
      )}
      {message !== null && <span data-message="">{message}</span>}
    </div>
  );
}
