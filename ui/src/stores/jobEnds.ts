// What the main window says when a job ends or when the user leaves a screen
// with work still running.
import type { ReportKind } from '../bridge/types';
import { format_day_label, parse_local_date, pick_particle } from '../lib/format';
import type { Job } from './jobs';
import type { ToastInput } from './toasts';

export type Screen = 'summary' | 'status' | 'usage' | 'projects' | 'settings';

export interface OpenReport {
  kind: ReportKind;
  date: string;
}

const PROJECT_JOBS = new Set(['backfill', 'suggestions', 'classify-blockers']);

export function job_screen(key: string): Screen {
  return PROJECT_JOBS.has(key) ? 'projects' : 'summary';
}

export function job_report(key: string): OpenReport | null {
  const m = /^(day|week|month):(.+)$/.exec(key);
  if (!m) return null;
  if (m[1] === 'month') return { kind: 'month', date: `${m[2]}-01` };
  return { kind: m[1] as ReportKind, date: m[2] };
}

/** The key and the label of a report job for the period holding `date`. */
export function report_job(kind: ReportKind, date: string, today: string | null): { key: string; label: string } {
  const d = parse_local_date(kind === 'month' && date.length === 7 ? `${date}-01` : date);
  if (kind === 'day') {
    return { key: `day:${date}`, label: date === today ? '오늘 요약' : `${format_day_label(date)} 요약` };
  }
  if (kind === 'week') {
    return { key: `week:${date}`, label: d ? `${d.getMonth() + 1}월 ${d.getDate()}일 주 요약` : `${date} 주 요약` };
  }
  const month = date.slice(0, 7);
  return { key: `month:${month}`, label: d ? `${d.getMonth() + 1}월 요약` : `${month} 요약` };
}

const LIMIT_PHRASE = /^(.+? 사용 한도에 걸렸습니다)/;

export interface JobEndContext {
  now(): number;
  screen(): Screen;
  show_toast(t: ToastInput): number;
  track(event: string, properties: Record<string, unknown>): void;
  /** Opens the settings on the general tab with the summary section in view. */
  change_agent(): void;
  /** Opens the job's report, when it has one, on the job's screen. */
  open_job(job: Job): void;
}

export function handle_job_end(job: Job, ok: boolean, error: string | null, ctx: JobEndContext): void {
  const prefix = job.key.split(':')[0];
  if (prefix === 'day' || prefix === 'week' || prefix === 'month') {
    ctx.track('summary_created', { kind: prefix, auto: false, ok, duration_ms: ctx.now() - job.startedAt });
  }
  const limit = !ok && error !== null ? LIMIT_PHRASE.exec(error) : null;
  if (limit) {
    ctx.show_toast({
      text: `${pick_particle(job.label, '을', '를')} 만들지 못했습니다. ${limit[1]}.`,
      action: { label: '에이전트 바꾸기', run: ctx.change_agent },
      key: `limit:${job.key}`,
      sticky: true,
    });
    return;
  }
  if (job_screen(job.key) === ctx.screen()) return;
  ctx.show_toast({
    text: ok
      ? `${pick_particle(job.label, '이', '가')} 준비됐습니다.`
      : `${pick_particle(job.label, '을', '를')} 만들지 못했습니다.`,
    action: { label: '보기', run: () => ctx.open_job(job) },
  });
}

/** The toast for leaving `from` while its work runs, or null. */
export function leave_toast(jobs: readonly Job[], from: Screen, to: Screen): ToastInput | null {
  if (from === to) return null;
  const job = jobs.find((j) => job_screen(j.key) === from);
  if (!job) return null;
  return { text: `${pick_particle(job.label, '은', '는')} 계속 만들어집니다. 끝나면 저장되고 알려드립니다.` };
}
