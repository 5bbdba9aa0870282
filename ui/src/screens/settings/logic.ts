// The settings screen's rules that need no screen: what each control shows
// and what it sends. Components stay thin over these.
import type { AgentHooks, CodexModel, HookStatus, Settings, SettingsView } from '../../bridge/types';
import type { SelectOption } from '../../components/SelectMenu';

export type TabId = 'agents' | 'integrations' | 'general' | 'notifications' | 'about';

export const TABS: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: 'agents', label: '에이전트' },
  { id: 'integrations', label: '통합' },
  { id: 'general', label: '설정' },
  { id: 'notifications', label: '알림' },
  { id: 'about', label: '정보' },
];

export function is_tab(id: unknown): id is TabId {
  return TABS.some((t) => t.id === id);
}

/** The tab shown: the one asked for, else the remembered one, else agents. */
export function shown_tab(asked: string | null | undefined, remembered: unknown): TabId {
  if (is_tab(asked)) return asked;
  if (is_tab(remembered)) return remembered;
  return 'agents';
}

// ---------------------------------------------------------------------------
// General tab.

/** 00:00, 00:30, … 23:30: the times offered for the daily summary. */
export const AUTO_SUMMARY_TIMES: readonly string[] = Array.from({ length: 48 }, (_, i) => {
  const minutes = i * 30;
  return `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${minutes % 60 === 0 ? '00' : '30'}`;
});

/**
 * The choices of the daily summary time: "꺼짐", then the half hours. A
 * stored time that is not one of them (07:05, from an older version or a
 * hand edit) is offered too, in its place by the clock, so the field shows
 * it as it is and keeps it until another is chosen.
 */
export function auto_summary_options(stored: string | null): { value: string; label: string }[] {
  const times = [...AUTO_SUMMARY_TIMES];
  if (stored !== null && stored !== '' && !times.includes(stored)) {
    const at = times.findIndex((t) => t > stored);
    times.splice(at < 0 ? times.length : at, 0, stored);
  }
  return [{ value: '', label: '꺼짐' }, ...times.map((t) => ({ value: t, label: t }))];
}

/** What the budget field keeps of typed text: digits and full stops. */
export function filter_budget_input(text: string): string {
  return text.replace(/[^0-9.]/g, '');
}

/** The stored budget as the field shows it; empty when unset. */
export function budget_text(budget: number | null): string {
  return budget === null ? '' : String(budget);
}

/**
 * The amount the budget field sends: null for an empty field and for a text
 * that does not read as a number (which clears the budget).
 */
export function budget_value(text: string): number | null {
  if (text.trim() === '') return null;
  if (!/^(\d+\.?\d*|\.\d+)$/.test(text.trim())) return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** The excluded list after adding a typed folder; null when nothing to add. */
export function excluded_with(list: readonly string[], typed: string): string[] | null {
  const entry = typed.trim();
  if (entry === '') return null;
  return [...list, entry];
}

export function excluded_without(list: readonly string[], entry: string): string[] {
  return list.filter((e) => e !== entry);
}

export type SummaryChoice = Pick<Settings, 'provider' | 'model' | 'codex_model' | 'auto_summary_at'>;

/** The four summary settings as stored, with one change. */
export function summary_settings(s: Settings, change: Partial<SummaryChoice>): SummaryChoice {
  return {
    provider: s.provider,
    model: s.model,
    codex_model: s.codex_model,
    auto_summary_at: s.auto_summary_at,
    ...change,
  };
}

/**
 * The Codex model select: the default (naming the first listed model), the
 * listed models, and a stored model that the list does not hold.
 */
export function codex_model_options(models: readonly CodexModel[], stored: string | null): SelectOption[] {
  const out: SelectOption[] = [{ value: '', label: models.length ? `기본 (${models[0].name})` : '기본' }];
  for (const m of models) out.push({ value: m.slug, label: m.name });
  if (stored && !models.some((m) => m.slug === stored)) out.push({ value: stored, label: stored });
  return out;
}

// ---------------------------------------------------------------------------
// Agents tab.

export const AGENT_NAMES: Record<string, string> = { claude: 'Claude Code', codex: 'Codex' };
export const agent_label = (agent: string): string => AGENT_NAMES[agent] ?? agent;

export const HOOK_STATE_LABELS: Record<HookStatus['state'], string> = {
  installed: '설치됨',
  missing: '설치 안 됨',
  partial: '일부만 설치됨',
  error: '읽지 못함',
};

export const LOOKED_AT: Record<string, string> = {
  claude: '~/.claude',
  codex: '~/.codex, $CODEX_HOME, Vimo 계정',
};

const STATE_ORDER: ReadonlyArray<HookStatus['state']> = ['error', 'partial', 'missing', 'installed'];

/** The worst state among an agent's files; missing without any file. */
export function overall_hook_state(agent: Pick<AgentHooks, 'targets'>): HookStatus['state'] {
  for (const state of STATE_ORDER) if (agent.targets.some((t) => t.state === state)) return state;
  return 'missing';
}

export type LastEventTime = number | null | undefined;

/** undefined: not known; null: none recorded; else the instant. */
export function last_event_of(list: ReadonlyArray<{ agent: string; t: number }> | null, agent: string): LastEventTime {
  if (list === null) return undefined;
  const e = list.find((x) => x.agent === agent);
  return e ? e.t : null;
}

const SCRIPT_NAME = /[A-Za-z0-9_.-]+\.(?:js|cjs|sh|py|ts)\b/;

/** A status-line command shortened to its script's file name, or its first 32 characters. */
export function short_command(command: string): string {
  const m = SCRIPT_NAME.exec(command);
  if (m) return m[0];
  return Array.from(command).slice(0, 32).join('');
}

// ---------------------------------------------------------------------------
// Integrations and notifications tabs.

export type MirrorMode = 'vault' | 'folder' | null;

export function mirror_mode(s: Pick<Settings, 'mirror_dir' | 'obsidian_vault'>): MirrorMode {
  if (!s.mirror_dir) return null;
  return s.obsidian_vault ? 'vault' : 'folder';
}

/** The last non-empty part of a path, or the whole path when there is none. */
export function last_path_part(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

/** Monospace for paths, unless the text holds Hangul, which stays in the normal face. */
export function mono_unless_hangul(text: string): string {
  return /[\u3131-\uD79D]/.test(text) ? '' : 'font-mono';
}

export type MirrorPatterns = Partial<Pick<Settings, 'mirror_daily' | 'mirror_weekly' | 'mirror_monthly' | 'notify'>>;

export interface SaveMirrorArgs {
  dir: string | null;
  vault: string | null;
  daily: string;
  weekly: string;
  monthly: string;
  notify: boolean;
}

/** save_mirror's arguments: the folder and vault, the rest as stored with `changes` over it. */
export function save_mirror_args(
  v: Pick<SettingsView, 'settings'>,
  dir: string | null,
  vault: string | null,
  changes: MirrorPatterns = {},
): SaveMirrorArgs {
  const s = { ...v.settings, ...changes };
  return { dir, vault, daily: s.mirror_daily, weekly: s.mirror_weekly, monthly: s.mirror_monthly, notify: s.notify };
}

/** The left column's line under "Obsidian". */
export function mirror_status_line(v: SettingsView): string {
  const mode = mirror_mode(v.settings);
  if (mode === null) return '연결 안 됨';
  if (v.mirror.vault_missing) return '찾을 수 없음';
  if (mode === 'vault') return `연결됨 · ${v.mirror.vault?.name ?? ''}`;
  return `폴더에 저장 · ${last_path_part(v.settings.mirror_dir!)}`;
}

/** The share of the progress bar that is filled, 0 to 1. */
export function progress_share(done: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(1, Math.max(0, done / total));
}
