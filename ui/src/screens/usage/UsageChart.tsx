// Hourly or daily bars of cost or tokens; every bar is a button with a
// tooltip that stays inside the plot.
import { useLayoutEffect, useRef, useState } from 'react';
import type { UsageReport } from '../../bridge/types';
import { EmptyState, Section } from '../../components/common';
import { format_duration, format_usd } from '../../lib/format';
import { use_view_memory } from '../../stores/viewMemory';
import {
  PLOT_HEIGHT,
  TOOLTIP_WIDTH,
  axis_labels,
  bar_description,
  bar_opens_day,
  bar_shape,
  chart_bars,
  format_count,
  hours_unknown,
  scale_top,
  tick_shown,
  tooltip_place,
} from './usage';
import type { Bar } from './usage';
import { ToggleGroup } from './ToggleGroup';

export type ChartMetric = 'cost' | 'tokens';

// The gap between bars (gap-[4px] of the plot and of the tick row).
const BAR_GAP = 4;

const METRICS = [
  { id: 'cost' as const, label: '환산 비용' },
  { id: 'tokens' as const, label: '토큰' },
];

export function UsageChart({
  r,
  span,
  showCost,
  onOpenDay,
}: {
  r: UsageReport;
  span: number;
  showCost: boolean;
  onOpenDay: (date: string) => void;
}) {
  const [metric, set_metric] = use_view_memory<ChartMetric>('usage.metric', 'cost');
  const cost_mode = showCost && (span === 1 || metric === 'cost');
  const bars = chart_bars(r, span);

  const aside =
    span > 1 && showCost ? (
      <ToggleGroup name="차트 지표" items={METRICS} value={metric} onChange={set_metric} />
    ) : (
      <span className="text-[11.5px] text-faint">{cost_mode ? '환산 비용 · USD' : '토큰'}</span>
    );
  const period =
    span === 1 ? r.end : bars.length ? `${bars[0].label} — ${bars[bars.length - 1].label}` : '기록 없음';

  let body;
  if (span === 1 && !showCost) {
    body = <EmptyState>시간별 토큰 기록은 아직 제공되지 않습니다. 7일·30일에서 날짜별 토큰을 확인하세요.</EmptyState>;
  } else if (span === 1 && hours_unknown(r)) {
    body = (
      <EmptyState>
        이 날은 가격표가 바뀌어 비용을 다시 계산하면서 시간대가 남지 않아 시간별 막대를 그릴 수 없습니다. 하루 합계는 위
        요약과 아래 항목별 사용량에 있습니다.
      </EmptyState>
    );
  } else if (bars.length === 0) {
    body = <EmptyState>이 기간에 표시할 기록이 없습니다.</EmptyState>;
  } else {
    body = (
      <>
        <Plot bars={bars} span={span} costMode={cost_mode} showCost={showCost} onOpenDay={onOpenDay} />
        <p className="mt-2 text-[11.5px] text-faint">
          {span === 1
            ? '막대 하나가 한 시간 · 올리거나 키보드로 선택하면 세부 값'
            : '막대 하나가 하루 · 올리면 세부 값, 누르면 그날 사용량'}
        </p>
      </>
    );
  }

  return (
    <Section title={span === 1 ? '시간별 사용량' : '날짜별 사용량'} aside={aside}>
      <div className="-mt-1 mb-3 text-[11.5px] text-faint" data-chart-period="">
        {period}
      </div>
      {body}
    </Section>
  );
}

function Plot({
  bars,
  span,
  costMode,
  showCost,
  onOpenDay,
}: {
  bars: Bar[];
  span: number;
  costMode: boolean;
  showCost: boolean;
  onOpenDay: (date: string) => void;
}) {
  const [hover, set_hover] = useState<number | null>(null);
  const [focus, set_focus] = useState<number | null>(null);
  const [pointer, set_pointer] = useState<{ x: number; y: number } | null>(null);
  const plot = useRef<HTMLDivElement>(null);
  const columns = useRef<Array<HTMLDivElement | null>>([]);
  const top = scale_top(bars, costMode);
  const active = hover ?? focus;
  const axis = axis_labels(bars, costMode);
  // The bars' pitch decides which dates have room for a label.
  const [plot_width, set_plot_width] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = plot.current;
    if (!el) return;
    const measure = () => set_plot_width(el.clientWidth);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const pitch = plot_width === null ? null : (plot_width + BAR_GAP) / bars.length;

  let tip: { left: number; top: number } | null = null;
  if (active !== null && plot.current) {
    const width = plot.current.clientWidth;
    const column = columns.current[active];
    if (hover !== null && pointer) tip = tooltip_place(width, { pointer });
    else if (column) tip = tooltip_place(width, { column_center: column.offsetLeft + column.offsetWidth / 2 });
  }

  return (
    <div className="relative pl-[3.5rem]" data-plot="">
      {[1, 0.5, 0].map((f, i) => (
        <div
          key={f}
          className="pointer-events-none absolute left-0 right-0 flex items-center"
          style={{ top: `${(1 - f) * PLOT_HEIGHT}px`, transform: 'translateY(-50%)' }}
        >
          <span className="w-[3.5rem] whitespace-nowrap pr-2 text-right font-mono text-[10px] text-faint" data-axis="">
            {axis[i]}
          </span>
          <span className="h-px flex-1 bg-fg/[0.07]" />
        </div>
      ))}
      <div
        ref={plot}
        className="relative flex items-end gap-[4px]"
        style={{ height: PLOT_HEIGHT }}
        onMouseMove={(e) => {
          const box = e.currentTarget.getBoundingClientRect();
          set_pointer({ x: e.clientX - box.left, y: e.clientY - box.top });
        }}
        onMouseLeave={() => {
          set_hover(null);
          set_pointer(null);
        }}
      >
        {bars.map((b, i) => {
          const shape = bar_shape(b, costMode, top);
          const opens = bar_opens_day(b);
          const is_active = active === i;
          return (
            <div
              key={b.label}
              ref={(el) => {
                columns.current[i] = el;
              }}
              className={`flex h-full min-w-0 flex-1 justify-center ${is_active ? 'bg-fg/[0.04]' : ''}`}
            >
              <button
                type="button"
                data-bar={i}
                aria-label={bar_description(b, showCost) + (opens ? ' · 그날 사용량 보기' : '')}
                aria-describedby={is_active ? 'usage-tooltip' : undefined}
                className={`flex h-full w-full max-w-[48px] items-end ${opens ? 'cursor-pointer' : 'cursor-default'}`}
                onMouseEnter={() => set_hover(i)}
                onFocus={() => set_focus(i)}
                onBlur={() => set_focus(null)}
                onKeyDown={(e) => {
                  if (e.key === 'Escape') {
                    set_hover(null);
                    set_focus(null);
                  }
                }}
                onClick={() => {
                  if (opens) onOpenDay(b.date!);
                }}
              >
                {shape.kind === 'unknown' ? (
                  <span data-shape="unknown" className="block h-[8px] w-full rounded-[2px] border border-dashed border-faint" />
                ) : shape.kind === 'zero' ? (
                  <span data-shape="zero" className={`block h-px w-full ${is_active ? 'bg-fg/60' : 'bg-fg/25'}`} />
                ) : (
                  <span
                    data-shape="value"
                    className={`block w-full rounded-t-[2px] ${is_active ? 'bg-fg/70' : 'bg-fg/35'}`}
                    style={{ height: `${shape.percent}%` }}
                  />
                )}
              </button>
            </div>
          );
        })}
        {active !== null && (
          <Tooltip bar={bars[active]} showCost={showCost} place={tip ?? { left: 0, top: 8 }} />
        )}
      </div>
      <div className="mt-1 flex gap-[4px]">
        {bars.map((b, i) => (
          <span key={b.label} className="flex min-w-0 flex-1 justify-center whitespace-nowrap font-mono text-[10px] text-faint" data-tick="">
            {tick_shown(span, i, bars.length, pitch) ? b.tick : ''}
          </span>
        ))}
      </div>
    </div>
  );
}

function Tooltip({ bar, showCost, place }: { bar: Bar; showCost: boolean; place: { left: number; top: number } }) {
  return (
    <div
      id="usage-tooltip"
      role="tooltip"
      className="pointer-events-none absolute z-10 rounded-md border border-line bg-elevated px-3 py-2 text-[12px] shadow-sm"
      style={{ width: TOOLTIP_WIDTH, left: place.left, top: place.top }}
    >
      <div className="font-medium">{bar.label}</div>
      {bar.unknown ? (
        <div className="text-muted">기록 없음 · 사용량을 알 수 없습니다.</div>
      ) : (
        <>
          {showCost && <Row name="환산 비용" value={format_usd(bar.cost)} />}
          <Row name="토큰" value={bar.tokens === null ? '시간별 기록 없음' : format_count(bar.tokens)} />
          {bar.minutes !== null && <Row name="작업 시간" value={format_duration(bar.minutes)} />}
          {bar.date !== null && <div className="mt-1 text-faint">클릭하면 그날 사용량</div>}
        </>
      )}
    </div>
  );
}

function Row({ name, value }: { name: string; value: string }) {
  return (
    <div className="flex justify-between gap-3">
      <span className="text-muted">{name}</span>
      <span>{value}</span>
    </div>
  );
}
