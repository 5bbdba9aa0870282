// The ranked breakdown by project, model or agent, its share bars and trends.
import type { ReactNode } from 'react';
import type { UsageGroup } from '../../bridge/types';
import { EmptyState, Section } from '../../components/common';
import { format_tokens } from '../../lib/format';
import { breakdown, format_cost_cell, share_text, sparkline_points } from './usage';

export function ShareBar({ share, strong = false }: { share: number; strong?: boolean }) {
  const fill = Math.max(0, Math.min(1, Number.isFinite(share) ? share : 0));
  return (
    <div className="h-1 w-full overflow-hidden rounded-full bg-fg/[0.06]" data-share-bar={strong ? 'strong' : ''}>
      <div className={`h-full rounded-full ${strong ? 'bg-fg/80' : 'bg-fg/50'}`} style={{ width: `${fill * 100}%` }} />
    </div>
  );
}

export function Sparkline({ values, label }: { values: readonly number[]; label: string }) {
  const line = sparkline_points(values);
  if (!line) return <span className="inline-block w-[96px]" />;
  return (
    // As wide as its cell allows, 96 px at most; the line keeps its weight
    // when the drawing is squeezed.
    <svg
      width={96}
      height={20}
      viewBox="0 0 96 20"
      preserveAspectRatio="none"
      role="img"
      aria-label={label}
      className="ml-auto block h-5 w-full max-w-[96px] text-fg"
    >
      <title>{label}</title>
      <polyline
        vectorEffect="non-scaling-stroke"
        points={line.points}
        fill="none"
        stroke="currentColor"
        strokeWidth={line.flat ? 1 : 1.5}
        strokeOpacity={line.flat ? 0.4 : 1}
        strokeLinejoin="round"
        strokeLinecap="round"
      />
    </svg>
  );
}


export function UsageBreakdown({
  title,
  rows,
  showCost,
  span,
  aside,
}: {
  title: ReactNode;
  rows: readonly UsageGroup[];
  showCost: boolean;
  span: number;
  aside?: ReactNode;
}) {
  if (rows.length === 0) {
    return (
      <Section title={title} aside={aside}>
        <EmptyState>이 기간에 표시할 기록이 없습니다.</EmptyState>
      </Section>
    );
  }
  const b = breakdown(rows, showCost);
  const trend = span > 1;
  // The columns live in styles.css: a narrow main column stacks each row.
  const grid = `usage-grid ${trend ? 'usage-grid-trend' : ''}`;
  const metric = b.cost_rank ? '환산 비용' : '토큰';
  return (
    <Section title={title} aside={aside}>
      <div className={`${grid} pb-1 text-[11.5px] text-faint`} data-breakdown-head="">
        <span data-cell="rank" />
        <span data-cell="name" />
        <span className="text-right" data-cell="cost">
          {showCost ? '환산' : ''}
        </span>
        <span className="text-right" data-cell="tokens">
          토큰
        </span>
        <span className="text-right" data-cell="share">
          {b.cost_rank ? '비용 비율' : '토큰 비율'}
        </span>
        {trend && <span data-cell="trend">추세</span>}
      </div>
      <ol>
        {b.rows.map((row) => (
          <li key={row.rank} className={`${grid} border-t border-line-soft py-1.5`} data-breakdown-row="">
            <span className="font-mono text-[11.5px] text-faint" data-cell="rank">
              {row.rank}
            </span>
            <span
              title={row.group.name}
              className={`usage-name ${row.rank === 1 ? 'font-medium text-fg' : 'text-fg/85'}`}
              data-cell="name"
            >
              {row.group.name}
            </span>
            <span className="text-right" data-cell="cost">
              {showCost ? format_cost_cell(row.cost, row.group.usage.unpriced, row.tokens) : ''}
            </span>
            <span className="text-right" data-cell="tokens">
              {format_tokens(row.tokens)}
            </span>
            <span className="flex flex-col items-end gap-1" data-cell="share">
              <span data-share="">{row.all_unpriced ? '—' : share_text(row.measure, b.sum)}</span>
              <ShareBar share={row.share} />
            </span>
            {trend && (
              <span data-trend="" data-cell="trend">
                {row.all_unpriced ? (
                  <span className="text-[11.5px] text-faint">단가 미등록</span>
                ) : row.series.length > 1 ? (
                  <Sparkline values={row.series} label={`${row.group.name} · 날짜별 ${metric}`} />
                ) : null}
              </span>
            )}
          </li>
        ))}
        {b.rest && (
          <li className={`${grid} border-t border-line-soft py-1.5 text-muted`} title={b.rest.names} data-breakdown-rest="">
            <span data-cell="rank" />
            <span data-cell="name">{`그 밖 ${b.rest.count}개`}</span>
            <span className="text-right" data-cell="cost">
              {showCost ? format_cost_cell(b.rest.cost, b.rest.unpriced, b.rest.tokens) : ''}
            </span>
            <span className="text-right" data-cell="tokens">
              {format_tokens(b.rest.tokens)}
            </span>
            <span className="text-right" data-share="" data-cell="share">
              {share_text(b.rest.measure, b.sum)}
            </span>
            {trend && <span data-cell="trend" />}
          </li>
        )}
      </ol>
      {showCost && b.any_unpriced && (
        <p className="mt-2 text-[11.5px] text-faint">
          단가 미등록 토큰은 환산 비용에서 제외됩니다. ‘일부’는 단가가 있는 토큰만 계산한 금액입니다.
        </p>
      )}
    </Section>
  );
}
