import { afterEach, describe, expect, it } from 'vitest';
import {
  agent_model_label,
  cache_hit_percent,
  commit_count_text,
  format_clock,
  format_day_label,
  format_duration,
  format_relative_time,
  format_reset_time,
  format_tokens,
  format_usd,
  format_waiting,
  home_from_codex_homes,
  parse_local_date,
  pick_particle,
  set_home_dir,
  short_model_name,
  tilde_home,
  total_tokens,
} from './format';

const MIN = 60_000;
const NOW = new Date(2025, 2, 10, 15, 5, 30).getTime();

describe('durations', () => {
  it.each([
    [0, '0분'],
    [5, '5분'],
    [59, '59분'],
    [60, '1시간'],
    [61, '1시간 1분'],
    [150, '2시간 30분'],
    [1440, '24시간'],
  ])('%i minutes', (m, long) => {
    expect(format_duration(m)).toBe(long);
  });
});

describe('waiting and relative time', () => {
  it.each([
    [-5 * MIN, '방금', '방금'],
    [0, '방금', '방금'],
    [59_999, '방금', '방금'],
    [MIN, '1분째', '1분 전'],
    [59 * MIN, '59분째', '59분 전'],
    [60 * MIN, '1시간째', '1시간 전'],
    [61 * MIN, '1시간 1분째', '1시간 전'],
    [1439 * MIN, '23시간 59분째', '23시간 전'],
    [1440 * MIN, '24시간째', '1일 전'],
    [3 * 1440 * MIN + 5, '72시간째', '3일 전'],
  ])('%i ms ago', (ago, waiting, relative) => {
    expect(format_waiting(NOW, NOW - ago)).toBe(waiting);
    expect(format_relative_time(NOW, NOW - ago)).toBe(relative);
  });
});

describe('clock and day labels (local time)', () => {
  it('clock is 24-hour, zero-padded', () => {
    expect(format_clock(new Date(2025, 0, 2, 3, 4).getTime())).toBe('03:04');
    expect(format_clock(new Date(2025, 0, 2, 23, 59).getTime())).toBe('23:59');
    expect(format_clock(new Date(2025, 0, 2, 0, 0).getTime())).toBe('00:00');
  });

  it.each([
    ['2025-03-10', '3월 10일 (월)'],
    ['2025-03-09', '3월 9일 (일)'],
    ['2025-03-15', '3월 15일 (토)'],
    ['2024-12-31', '12월 31일 (화)'],
    ['2024-02-29', '2월 29일 (목)'],
  ])('%s', (date, label) => {
    expect(format_day_label(date)).toBe(label);
  });

  it('reads a date as the local calendar day, not as UTC midnight', () => {
    // In New York, Date's own parser makes 2025-03-10 the evening of the 9th.
    expect(new Date('2025-03-10').getDate()).toBe(9);
    const d = parse_local_date('2025-03-10')!;
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2025, 2, 10, 0]);
  });

  it.each(['2025-02-30', '2025-13-01', '25-03-10', '2025-3-10', ''])('rejects %j', (text) => {
    expect(parse_local_date(text)).toBeNull();
    expect(format_day_label(text)).toBe(text);
  });
});

describe('tilde_home', () => {
  afterEach(() => set_home_dir(null));

  it.each([
    ['/Users/kim/work/app', '~/work/app'],
    ['/Users/kim', '~'],
    ['/home/kim/.local/bin/claude', '~/.local/bin/claude'],
    ['/root/bin/codex', '~/bin/codex'],
    ['/homework/x', '/homework/x'],
    ['/usr/local/bin/claude', '/usr/local/bin/claude'],
    ['/Users', '/Users'],
    ['relative/Users/kim', 'relative/Users/kim'],
  ])('%s', (path, shown) => {
    expect(tilde_home(path)).toBe(shown);
  });

  it('folds the running user home when it is known', () => {
    set_home_dir(home_from_codex_homes(['/srv/people/kim/.codex']));
    expect(tilde_home('/srv/people/kim/bin/claude')).toBe('~/bin/claude');
    expect(tilde_home('/srv/people/kimberly/bin')).toBe('/srv/people/kimberly/bin');
  });

  it('finds no home in a Codex home of another name', () => {
    expect(home_from_codex_homes(['/opt/codex-home'])).toBeNull();
    expect(home_from_codex_homes([])).toBeNull();
  });
});

describe('pick_particle', () => {
  it.each([
    ['오늘 요약', '이', '가', '오늘 요약이'],
    ['제안 만들기', '이', '가', '제안 만들기가'],
    ['오늘 요약', '을', '를', '오늘 요약을'],
    ['제안 만들기', '을', '를', '제안 만들기를'],
    ['3월 요약', '은', '는', '3월 요약은'],
    ['Codex', '이', '가', 'Codex가'],
    ['버전 2', '이', '가', '버전 2가'],
    ['요약(1)', '이', '가', '요약(1)가'],
    ['', '이', '가', '가'],
    ['힣', '이', '가', '힣이'],
    ['가', '이', '가', '가가'],
  ])('%j + %s/%s', (word, a, b, out) => {
    expect(pick_particle(word, a, b)).toBe(out);
  });
});

describe('numbers', () => {
  it.each([
    [3, 3, '커밋 3'],
    [3, 1, '커밋 3 · 내 커밋 1'],
    [3, undefined, '커밋 3'],
    [3, null, '커밋 3'],
    [0, 0, '커밋 0'],
  ])('commit_count_text(%i, %s)', (n, mine, text) => {
    expect(commit_count_text(n, mine)).toBe(text);
  });

  it.each([
    [0, '$0.00'],
    [0.5, '$0.50'],
    [0.004, '$0.00'],
    [99.994, '$99.99'],
    [99.996, '$100.00'],
    [100, '$100'],
    [123.4, '$123'],
    [999.4, '$999'],
    [999.6, '$1000'],
    [1000, '$1,000'],
    [12345.6, '$12,346'],
    [1234567.89, '$1,234,568'],
  ])('format_usd(%d)', (x, text) => {
    expect(format_usd(x)).toBe(text);
  });

  // The same table pins the notes' and exports' writer (format_token_total
  // in tests/notes/writer_note_test.cpp): one figure everywhere.
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1K'],
    [1499, '1K'],
    [1500, '2K'],
    [1999, '2K'],
    [161_499, '161K'],
    [161_500, '162K'],
    [310_499, '310K'],
    [310_500, '311K'],
    [999_499, '999K'],
    [999_500, '1000K'],
    [999_999, '1000K'],
    [1_000_000, '1M'],
    [1_004_999, '1M'],
    [1_005_000, '1M'],
    [1_005_001, '1.01M'],
    [1_049_999, '1.05M'],
    [1_234_567, '1.23M'],
    [1_250_000, '1.25M'],
    [1_500_000, '1.50M'],
    [9_995_000, '9.99M'],
    [9_995_001, '10M'],
    [9_999_999, '10M'],
    [10_049_999, '10M'],
    [10_050_000, '10.1M'],
    [12_345_678, '12.3M'],
    [999_949_999, '999.9M'],
    [999_999_999, '1000M'],
    [1_000_000_000, '1B'],
    [1_005_000_000, '1B'],
    [1_250_000_000, '1.25B'],
    [2_345_000_000, '2.35B'],
    [20_000_000, '20M'],
    [2_000_000_000, '2B'],
  ])('format_tokens(%i)', (n, text) => {
    expect(format_tokens(n)).toBe(text);
  });

  it('totals tokens and the cache share', () => {
    const t = { input: 100, output: 50, cache_read: 300, cache_write_5m: 80, cache_write_1h: 20 };
    expect(total_tokens(t)).toBe(550);
    expect(cache_hit_percent(t)).toBe(60);
    expect(cache_hit_percent({ ...t, input: 0, cache_read: 0, cache_write_5m: 0, cache_write_1h: 0 })).toBeNull();
    expect(cache_hit_percent({ ...t, input: 2, cache_read: 1, cache_write_5m: 0, cache_write_1h: 0 })).toBe(33);
  });
});

describe('model names', () => {
  it.each([
    ['codex', 'gpt-5', 'Codex(gpt-5)'],
    ['claude', 'sonnet', 'Claude Code(sonnet)'],
    ['claude', 'default', 'Claude Code(기본 모델)'],
    ['codex', 'default', 'Codex(기본 모델)'],
    ['other', 'opus', 'Claude Code(opus)'],
  ])('agent_model_label(%s, %s)', (p, m, text) => {
    expect(agent_model_label(p, m)).toBe(text);
  });

  it.each([
    ['claude-opus-4-5-20251101', 'opus 4.5'],
    ['claude-opus-4-5', 'opus 4.5'],
    ['claude-sonnet-4-20250514', 'sonnet 4'],
    ['claude-haiku-4-5-20251001', 'haiku 4.5'],
    ['  Claude-Opus-4-1-20250805  ', 'opus 4.1'],
    ['claude-opus-4-6[1m]', 'opus 4.6'],
    ['claude-3-5-sonnet-20241022', 'claude-3-5-sonnet-20241022'],
    ['gpt-5.1-codex', 'gpt-5.1 codex'],
    ['gpt-5-codex', 'gpt-5-codex'],
    ['gpt-5.2', 'gpt-5.2'],
    ['o3', 'o3'],
    ['sonnet', 'sonnet'],
  ])('short_model_name(%j)', (model, text) => {
    expect(short_model_name(model)).toBe(text);
  });
});

describe('format_reset_time', () => {
  const time = (at: number) => new Date(at).toLocaleTimeString('ko-KR', { hour: 'numeric', minute: '2-digit' });

  it('shows only the time on the same local day', () => {
    const at = new Date(2025, 2, 10, 23, 5).getTime();
    expect(format_reset_time(at, NOW)).toBe(time(at));
    expect(time(at)).toMatch(/11:05/);
  });

  it('adds month and day on another day', () => {
    const at = new Date(2025, 2, 11, 0, 30).getTime();
    expect(format_reset_time(at, NOW)).toBe(`3월 11일 ${time(at)}`);
    const earlier = new Date(2025, 1, 28, 9, 0).getTime();
    expect(format_reset_time(earlier, NOW)).toBe(`2월 28일 ${time(earlier)}`);
  });
});
