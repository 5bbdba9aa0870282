// The projects screen: every project root of the stored day reports with its
// totals, the common suggestions, and a detail page per project with its
// suggestions, health and days.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { ProjectDay, ProjectHealth, ProjectRow, SuggestionView } from '../../bridge/types';
import { BulletList, Button, Disclosure, EmptyState, PageHeader, Spinner, StatLine } from '../../components/common';
import { Icon } from '../../components/Icon';
import { commit_count_text, format_day_label, format_duration, tilde_home } from '../../lib/format';
import { use_view_memory } from '../../stores/viewMemory';
import { HealthSection } from './HealthSection';
import { JOB_BACKFILL, backfill_message, merge_health_rows, project_row_meta, row_bar_percent } from './projects';
import { SuggestionsSection } from './SuggestionsSection';
import { use_job_run } from './useJobRun';

export function ProjectsScreen({ onOpenDay }: { onOpenDay: (date: string) => void }) {
  const [projects, set_projects] = useState<ProjectRow[] | null>(null);
  const [health, set_health] = useState<ProjectHealth[]>([]);
  const [suggestions, set_suggestions] = useState<SuggestionView[]>([]);
  const [open, set_open] = use_view_memory<ProjectRow | null>('projects.open', null);

  const reload = useCallback(() => {
    // Each read is applied when it answers; a failed projects or health read
    // keeps what was shown.
    CommandApi.projects().then(set_projects, () => undefined);
    CommandApi.projectsHealth().then(set_health, () => undefined);
    CommandApi.suggestions().then(set_suggestions, () => set_suggestions([]));
  }, []);

  useEffect(() => reload(), [reload]);

  const by_root = useMemo(() => new Map(health.map((h) => [h.root, h])), [health]);

  if (open) {
    return (
      <ProjectDetail
        row={open}
        health={by_root.get(open.root) ?? null}
        suggestions={suggestions}
        onBack={() => set_open(null)}
        onOpenDay={onOpenDay}
        onChanged={reload}
      />
    );
  }

  const rows = projects ? merge_health_rows(projects, health) : [];
  return (
    <div data-screen-view="projects">
      <PageHeader
        eyebrow="프로젝트"
        action={<BackfillButton onDone={reload} />}
        title={rows.length > 0 ? `프로젝트 ${rows.length}개` : '아직 모인 프로젝트가 없습니다'}
      />
      <StatLine items={['요약하거나 기록을 모은 날을 기준으로 합니다', '오래 일한 프로젝트일수록 막대가 깁니다']} />
      <SuggestionsSection scope="common" items={suggestions} title="공통 제안" onChanged={reload} onOpenDay={onOpenDay} />
      <div className="mt-10">
        {projects === null ? (
          <EmptyState>불러오는 중…</EmptyState>
        ) : rows.length === 0 ? (
          <EmptyState>"지난 30일 기록 모으기"를 누르면 요약 없이 기록 수치로 프로젝트를 채웁니다.</EmptyState>
        ) : (
          <ul>
            {rows.map((row) => {
              const checks = by_root.get(row.root)?.checks.length ?? 0;
              const fresh = suggestions.filter((s) => s.scope === row.root && s.status === 'new').length;
              return (
                <li key={row.root} className="border-t border-line-soft first:border-t-0">
                  <button
                    type="button"
                    title={row.root || row.name}
                    onClick={() => set_open(row)}
                    className="block w-full py-3 text-left hover:bg-fg/[0.02]"
                    data-project={row.root}
                  >
                    <div className="flex items-baseline justify-between gap-3">
                      <div className="min-w-0">
                        <span className="text-[14px] font-medium text-fg">{row.name}</span>
                        <span className="ml-2 text-[12px] text-faint" data-project-meta="">
                          {project_row_meta(row, checks, fresh, format_duration(row.minutes))}
                        </span>
                      </div>
                      {row.last_date && (
                        <span className="shrink-0 text-[12px] text-faint">{`마지막 ${format_day_label(row.last_date)}`}</span>
                      )}
                    </div>
                    <p className="mt-1 line-clamp-2 text-muted">{row.latest_summary ?? '요약 없이 기록만 있습니다.'}</p>
                    <div
                      className="mt-2 h-1 rounded-full bg-fg/20"
                      style={{ width: `${row_bar_percent(row.minutes, rows)}%` }}
                      data-project-bar=""
                    />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

export function ProjectDetail({
  row,
  health,
  suggestions,
  onBack,
  onOpenDay,
  onChanged,
}: {
  row: ProjectRow;
  health: ProjectHealth | null;
  suggestions: readonly SuggestionView[];
  onBack: () => void;
  onOpenDay: (date: string) => void;
  onChanged: () => void;
}) {
  const [days, set_days] = useState<ProjectDay[] | null>(null);
  useEffect(() => {
    let alive = true;
    set_days(null);
    CommandApi.projectDays(row.root, row.root_bytes).then(
      (d) => {
        if (alive) set_days(d);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [row.root, row.root_bytes]);

  const max = Math.max(1, ...(days ?? []).map((d) => d.minutes));
  return (
    <div data-screen-view="project-detail">
      <button type="button" onClick={onBack} className="mb-2 inline-flex items-center text-muted hover:text-fg" data-back="">
        <Icon name="chevronLeft" size={13} /> 프로젝트
      </button>
      <PageHeader eyebrow={tilde_home(row.root)} title={row.name} />
      <StatLine
        items={[
          format_duration(row.minutes),
          `기록된 날 ${row.days}`,
          row.last_date && commit_count_text(row.commits, row.my_commits),
          row.last_date && `${row.first_date} ~ ${row.last_date}`,
        ]}
      />
      {row.root !== '' && (
        <SuggestionsSection scope={row.root} items={suggestions} title="제안" onChanged={onChanged} onOpenDay={onOpenDay} />
      )}
      {health && <HealthSection health={health} onOpenDay={onOpenDay} onChanged={onChanged} />}
      <div className="mt-10">
        {days === null ? (
          <EmptyState>불러오는 중…</EmptyState>
        ) : days.length === 0 && row.last_date === '' ? (
          <EmptyState>
            {row.root === ''
              ? '프로젝트 이름이 기록과 맞지 않는 이슈입니다.'
              : '이 저장소에서 시작한 세션이 없어 날짜별 흐름은 없습니다.'}
          </EmptyState>
        ) : (
          <ul>
            {days.map((d) => (
              <li
                key={d.date}
                className="grid grid-cols-[7.5rem_minmax(0,1fr)] gap-x-4 border-t border-line-soft py-3 first:border-t-0"
                data-project-day={d.date}
              >
                <div>
                  <button type="button" onClick={() => onOpenDay(d.date)} className="text-left text-fg hover:underline">
                    {format_day_label(d.date)}
                  </button>
                  <div className="mt-1 h-1 rounded-full bg-fg/10">
                    <div className="h-full rounded-full bg-fg/40" style={{ width: `${(d.minutes / max) * 100}%` }} />
                  </div>
                  <div className="mt-1 text-[11.5px] text-faint">{`${format_duration(d.minutes)} · ${commit_count_text(d.commits.length, d.my_commits)}`}</div>
                </div>
                <div className="max-w-[80ch]">
                  {d.summary !== null ? <p>{d.summary}</p> : <p className="text-muted">이 날은 요약 없이 기록만 있습니다.</p>}
                  {d.next.length > 0 && (
                    <div className="mt-2">
                      <BulletList title="다음 할 일" items={d.next} />
                    </div>
                  )}
                  {(d.done.length > 0 || d.commits.length > 0) && (
                    <div className="mt-2 flex flex-wrap gap-x-6">
                      {d.done.length > 0 && (
                        <Disclosure label={`끝낸 일 ${d.done.length}`}>
                          <BulletList items={d.done} />
                        </Disclosure>
                      )}
                      {d.commits.length > 0 && (
                        <Disclosure label={`커밋 ${d.commits.length}`}>
                          <BulletList items={d.commits} />
                        </Disclosure>
                      )}
                    </div>
                  )}
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}

export function BackfillButton({ onDone }: { onDone: () => void }) {
  const run = use_job_run(JOB_BACKFILL, () => CommandApi.backfill(30), backfill_message, onDone);
  if (run.running) {
    return (
      <span className="flex items-center gap-1.5 text-[12.5px] text-muted" data-backfill="running">
        <Spinner size={10} />
        {`지난 30일 기록 모으는 중 · ${run.seconds}초`}
      </span>
    );
  }
  return (
    <span className="flex items-center gap-2" data-backfill="">
      {run.message !== null && (
        <span className="text-[12px] text-faint" data-message="">
          {run.message}
        </span>
      )}
      <Button onClick={run.start} tooltip="요약 없이 기록 수치만 모읍니다">
        지난 30일 기록 모으기
      </Button>
    </span>
  );
}
