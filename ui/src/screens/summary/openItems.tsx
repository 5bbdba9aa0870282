// Open items (leftover work and blockers carried from day to day): the
// reader shared by the month view and the day report, and the month's list.
import { useEffect, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { OpenItem } from '../../bridge/types';
import { Section } from '../../components/common';
import { use_jobs } from '../../stores/jobs';
import { use_report_saves } from '../../stores/reportSaves';
import { format_month_day } from './dates';

/** The items (null until read) and a close by id; re-read when jobs start or end and when a report is saved. */
export function use_open_items(): { items: OpenItem[] | null; close: (id: string) => void } {
  const [items, set_items] = useState<OpenItem[] | null>(null);
  const job_count = use_jobs().length;
  // A day report saved by the scheduler opens and closes items too.
  const saves = use_report_saves();
  useEffect(() => {
    let alive = true;
    CommandApi.openItems().then(
      (list) => {
        if (alive) set_items(list);
      },
      () => {
        if (alive) set_items([]);
      },
    );
    return () => {
      alive = false;
    };
  }, [job_count, saves]);
  const close = (id: string) => {
    CommandApi.closeOpenItem(id).then(set_items, () => undefined);
  };
  return { items, close };
}

export function OpenItemKindBadge({ kind }: { kind: string }) {
  const issue = kind === 'issue';
  return (
    <span
      className={`inline-flex h-[18px] shrink-0 items-center rounded border px-1.5 text-[11px] ${
        issue ? 'border-fg/50 text-fg' : 'border-line text-faint'
      }`}
    >
      {issue ? '막힘' : '남은 일'}
    </span>
  );
}

/** Open items grouped by project in first-seen order; issues first, then by `since`. */
export function group_open_items(items: readonly OpenItem[]): [string, OpenItem[]][] {
  const groups = new Map<string, OpenItem[]>();
  for (const i of items) {
    if (i.closed_on) continue;
    const g = groups.get(i.project);
    if (g) g.push(i);
    else groups.set(i.project, [i]);
  }
  const rank = (i: OpenItem) => (i.kind === 'issue' ? 0 : 1);
  for (const g of groups.values()) {
    g.sort((a, b) => rank(a) - rank(b) || (a.since < b.since ? -1 : a.since > b.since ? 1 : 0));
  }
  return [...groups.entries()];
}

/**
 * The open items a month's page lists: on the current month every one still
 * open; on an earlier month those first recorded in it and still open, the
 * ones its calendar counts.
 */
export function month_open_items(items: readonly OpenItem[], month: string, current: boolean): OpenItem[] {
  return items.filter((i) => !i.closed_on && (current || i.since.slice(0, 7) === month));
}

export function OpenItemsSection({ month, current }: { month: string; current: boolean }) {
  const { items, close } = use_open_items();
  if (items === null) return null;
  const open = month_open_items(items, month, current);
  const issues = open.filter((i) => i.kind === 'issue').length;
  return (
    <Section title="남은 일·막힘" aside={`남은 일 ${open.length - issues} · 막힘 ${issues}`} id="open-items">
      {open.length === 0 ? (
        <p className="text-muted">
          {current
            ? '남은 일과 막힘이 없습니다. 하루 요약을 만들면 아직 못 끝낸 일, 다음 할 일, 안 풀린 막힘이 여기에 모입니다.'
            : '이 달에 처음 기록된 남은 일과 막힘은 모두 닫혔습니다.'}
        </p>
      ) : (
        <>
          {group_open_items(open).map(([project, list]) => (
            <div key={project} className="mb-4">
              <h3 className="mb-1 text-[13.5px] font-medium">{project}</h3>
              <ul>
                {list.map((i) => (
                  <li key={i.id} className="group flex items-center gap-2 py-0.5" data-open-item={i.id}>
                    <OpenItemKindBadge kind={i.kind} />
                    <span className="min-w-0 flex-1">{i.text}</span>
                    <span className="shrink-0 text-[11.5px] text-faint">{`첫 기록 ${format_month_day(i.since)}`}</span>
                    <button
                      type="button"
                      onClick={() => close(i.id)}
                      className="shrink-0 rounded px-1.5 text-[11.5px] text-muted opacity-0 hover:text-fg focus:opacity-100 group-hover:opacity-100"
                    >
                      직접 닫기
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
          {!current && <p className="mb-1 text-[12px] text-faint">이 달에 처음 기록되어 아직 닫히지 않은 것만 보입니다.</p>}
          <p className="text-[12px] text-faint">
            이후 그 프로젝트의 하루 요약에서 끝났거나 그만둔 일로 확인되면 저절로 닫힙니다. 직접 닫으려면 '직접 닫기'를
            누르세요.
          </p>
        </>
      )}
    </Section>
  );
}
