// Text formatters shared by every view. Minutes are whole numbers, instants
// milliseconds since the epoch, and everything is local time.
import type { Tokens } from '../bridge/types';

const MINUTE = 60_000;

export function format_duration(minutes: number): string {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return `${m}분`;
  if (m === 0) return `${h}시간`;
  return `${h}시간 ${m}분`;
}

function whole_minutes(now: number, since: number): number {
  return Math.floor(Math.max(0, now - since) / MINUTE);
}

export function format_waiting(now: number, since: number): string {
  const n = whole_minutes(now, since);
  if (n === 0) return '방금';
  if (n < 60) return `${n}분째`;
  const rest = n % 60;
  return `${Math.floor(n / 60)}시간${rest !== 0 ? ` ${rest}분` : ''}째`;
}

export function format_relative_time(now: number, at: number): string {
  const n = whole_minutes(now, at);
  if (n === 0) return '방금';
  if (n < 60) return `${n}분 전`;
  if (n < 1440) return `${Math.floor(n / 60)}시간 전`;
  return `${Math.floor(n / 1440)}일 전`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function format_clock(at: number): string {
  const d = new Date(at);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/**
 * "YYYY-MM-DD" as a local calendar date. Date's own parser reads this form as
 * UTC midnight, which is the previous day west of Greenwich.
 */
export function parse_local_date(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const y = Number(m[1]);
  const mo = Number(m[2]);
  const d = Number(m[3]);
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date;
}

/** A local date written "YYYY-MM-DD". */
export function to_date_key(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** Weekday letters, Sunday first (Date.getDay's order). */
export const WEEKDAYS = ['일', '월', '화', '수', '목', '금', '토'];

export function format_day_label(date: string): string {
  const d = parse_local_date(date);
  if (!d) return date;
  return `${d.getMonth() + 1}월 ${d.getDate()}일 (${WEEKDAYS[d.getDay()]})`;
}

let home_dir: string | null = null;

/** The running user's home, when the app has told us where it is. */
export function set_home_dir(home: string | null): void {
  home_dir = home && home !== '/' ? home.replace(/\/+$/, '') : null;
}

/** The home folder as the app sees it, guessed from the default Codex home. */
export function home_from_codex_homes(homes: readonly string[]): string | null {
  for (const h of homes) {
    const m = /^(\/.+)\/\.codex\/?$/.exec(h);
    if (m) return m[1];
  }
  return null;
}

const HOME_PATTERN = /^(?:\/Users\/[^/]+|\/home\/[^/]+|\/root)(?=\/|$)/;

export function tilde_home(path: string): string {
  if (home_dir && (path === home_dir || path.startsWith(home_dir + '/'))) {
    return '~' + path.slice(home_dir.length);
  }
  return path.replace(HOME_PATTERN, '~');
}

/** Whether a Korean word ends in a syllable with a final consonant. */
export function pick_particle(word: string, a: string, b: string): string {
  const chars = Array.from(word);
  const last = chars.length ? chars[chars.length - 1].codePointAt(0)! : 0;
  const hangul = last >= 0xac00 && last <= 0xd7a3;
  return word + (hangul && (last - 0xac00) % 28 !== 0 ? a : b);
}

export function commit_count_text(n: number, mine?: number | null): string {
  if (mine === undefined || mine === null || mine === n) return `커밋 ${n}`;
  return `커밋 ${n} · 내 커밋 ${mine}`;
}

/**
 * Lines added and removed by a day's commits, with the user's own beside
 * them when someone else's commits (a fetched branch) are among them: a
 * commit counts as the user's unless it is marked otherwise.
 */
export function commit_lines_text(
  total: { insertions: number; deletions: number },
  commits: { insertions: number; deletions: number; mine?: boolean | null }[],
): string {
  let ins = 0;
  let del = 0;
  for (const c of commits) {
    if (c.mine === false) continue;
    ins += c.insertions;
    del += c.deletions;
  }
  const all = `+${total.insertions} \u2212${total.deletions}`;
  if (ins === total.insertions && del === total.deletions) return all;
  return `${all} (내 커밋 +${ins} \u2212${del})`;
}

/**
 * The name a session is listed under: its title, else (a day stored before
 * every session had one) its first request of the day.
 */
export function session_name(s: {
  title: string | null;
  prompts?: string[];
  turns?: { prompt: string }[];
}): string | null {
  if (s.title) return s.title;
  const first = s.prompts?.find((p) => p !== '') ?? s.turns?.find((t) => t.prompt !== '(앞선 대화에 이어서)' && t.prompt !== '')?.prompt;
  return first ?? null;
}

const usd_grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function format_usd(x: number): string {
  if (x >= 1000) return '$' + usd_grouped.format(Math.round(x));
  if (x >= 100) return '$' + String(Math.round(x));
  return '$' + x.toFixed(2);
}

function drop_zero_decimals(text: string): string {
  return text.replace(/\.0+$/, '');
}

export function format_tokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1e6) return `${Math.round(n / 1000)}K`;
  if (n < 1e9) return `${drop_zero_decimals((n / 1e6).toFixed(n < 1e7 ? 2 : 1))}M`;
  return `${drop_zero_decimals((n / 1e9).toFixed(2))}B`;
}

export function total_tokens(t: Tokens): number {
  return t.input + t.output + t.cache_read + t.cache_write_5m + t.cache_write_1h;
}

/** Share of prompt tokens read from cache, or null when there were none. */
export function cache_hit_percent(t: Tokens): number | null {
  const all = t.input + t.cache_read + t.cache_write_5m + t.cache_write_1h;
  if (all === 0) return null;
  return Math.round((t.cache_read / all) * 100);
}

export function agent_model_label(provider: string, model: string): string {
  const shown = model === 'default' ? '기본 모델' : model;
  return provider === 'codex' ? `Codex(${shown})` : `Claude Code(${shown})`;
}

export function short_model_name(model: string): string {
  const cleaned = model.trim().toLowerCase().replace(/\s*\[[^\]]*\]$/, '').replace(/\s*\([^)]*\)$/, '');
  const claude = /^claude-([a-z]+)-(\d+(?:-\d+)*?)(?:-\d{8})?$/.exec(cleaned);
  if (claude) return `${claude[1]} ${claude[2].replace(/-/g, '.')}`;
  const gpt = /^gpt-([0-9.]+)-([a-z]+)$/.exec(cleaned);
  if (gpt && gpt[1].includes('.')) return `gpt-${gpt[1]} ${gpt[2]}`;
  return cleaned;
}

function same_local_day(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function format_reset_time(at: number, now: number): string {
  const d = new Date(at);
  const time = d.toLocaleTimeString('ko-KR', { hour: 'numeric', minute: '2-digit' });
  if (same_local_day(d, new Date(now))) return time;
  return `${d.getMonth() + 1}월 ${d.getDate()}일 ${time}`;
}
