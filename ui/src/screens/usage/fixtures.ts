// Typed builders of usage answers for the tests.
import type { AccountLimits, Tokens, Usage, UsageGroup, UsageReport } from '../../bridge/types';

export const tokens = (input: number, cache_read = 0): Tokens => ({
  input,
  output: 0,
  cache_read,
  cache_write_5m: 0,
  cache_write_1h: 0,
});

export function usage(cost: number | null, total: number, over: Partial<Usage> = {}): Usage {
  return { tokens: tokens(total), cost, unpriced: 0, by_model: {}, by_hour: Array(24).fill(0), ...over };
}

export function group(name: string, cost: number, total: number, over: Partial<UsageGroup> & { unpriced?: number } = {}): UsageGroup {
  const { unpriced = 0, ...rest } = over;
  return {
    name,
    usage: usage(cost, total, { unpriced }),
    series_cost: [cost],
    series_tokens: [total],
    ...rest,
  };
}

export function report(over: Partial<UsageReport> = {}): UsageReport {
  return {
    end: '2025-03-10',
    days: [],
    total: usage(0, 0),
    active_minutes: 0,
    by_project: [],
    by_model: [],
    by_agent: [],
    unknown_days: [],
    month_cost: 0,
    month_tokens: 0,
    monthly_budget: null,
    prices_as_of: '2025-02-01',
    ...over,
  };
}

export function limits(agent: 'claude' | 'codex', label: string, used: number | null, resets_at: number | null = null): AccountLimits {
  return {
    agent,
    label,
    five_hour: used === null ? null : { used_percent: used, resets_at },
    weekly: null,
    spend: null,
    at: 0,
  };
}
