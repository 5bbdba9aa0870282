// Answers of the app's commands. Records that no screen reads yet are kept
// open (JsonObject) and get their members when their screen is built.

export type JsonObject = { [key: string]: unknown };

export type AgentName = 'claude' | 'codex';
export type SessionState = 'permission' | 'question' | 'failed' | 'turn_done' | 'running' | 'ended';
export type ReportMode = 'records' | 'generate' | 'refresh';
export type ReportKind = 'day' | 'week' | 'month';

export interface Pending {
  tool_use: string | null;
  tool: string | null;
}

export interface BoardEntry {
  agent: string;
  session: string;
  state: SessionState;
  needs_ack: boolean;
  turn_done_at: number | null;
  pending: Pending | null;
  subagents: string[];
  first_event_at: number;
  last_event_at: number;
  cwd: string | null;
  log: string | null;
  term_program: string | null;
  term_pane: string | null;
  state_since: number;
  turn_started_at: number | null;
  turn_errors: number;
  title: string;
  alive: boolean | null;
  stale: boolean;
  last_prompt: string | null;
  model: string | null;
  context_percent: number | null;
  context_tokens: number | null;
  ask: string | null;
}

export interface WorktreeGroup {
  root: string;
  branch: string | null;
  dirty: number | null;
  entries: BoardEntry[];
}

export interface BoardCounters {
  bad_lines: number;
  orphan_events: number;
  unknown_events: Record<string, number>;
  from_registry_only: number;
}

export interface Board {
  now: number;
  worktrees: WorktreeGroup[];
  counters: BoardCounters;
}

export interface LastEvent {
  agent: string;
  t: number;
}

export interface Today {
  date: string;
  week_start: string;
}

export interface Settings {
  provider: string;
  model: string;
  codex_model: string | null;
  auto_summary_at: string | null;
  onboarded: boolean;
  monthly_budget: number | null;
  show_cost: boolean;
  analytics: boolean;
  mirror_dir: string | null;
  obsidian_vault: string | null;
  mirror_daily: string;
  mirror_weekly: string;
  mirror_monthly: string;
  notify: boolean;
  notify_open: string;
}

export interface HookStatus {
  agent: string;
  file: string;
  state: 'installed' | 'missing' | 'partial' | 'error';
  detail: string | null;
  /** Claude Code's `"disableAllHooks": true` in this file: it runs no hook, kelto's included. */
  all_hooks_off?: boolean;
}

export interface AgentHooks {
  agent: string;
  present: boolean;
  targets: HookStatus[];
}

export interface SettingsView {
  settings: Settings;
  models: string[];
  excluded: string[];
  agents: AgentHooks[];
  /** The data folder in use (settings, event logs, reports). */
  data_dir: string;
  hook_binary: string;
  hook_binary_present: boolean;
  statusline: 'off' | 'on' | 'disconnected';
  statusline_had_original: boolean;
  /** Claude Code's user settings hold a status line of the user's own now (not kelto's). */
  statusline_user_line?: boolean;
  statusline_show_line: boolean;
  mirror: MirrorView;
  statusline_projects: StatuslineProject[];
  /** Codex homes whose hooks.json holds kelto hooks Codex does not run yet (not trusted in /hooks). */
  codex_hooks_untrusted?: CodexHooksUntrusted[];
  /** Temporary files beside the agents' or projects' settings that hold a save of the user's kelto could not put back. */
  settings_stranded?: string[];
  /** The command's save is in place but may not survive a power cut (its flush to the disk failed). */
  warning?: string | null;
}

export interface CodexHooksUntrusted {
  /** The hooks.json. */
  file: string;
  /** kelto's events whose entry Codex has not trusted. */
  events: string[];
  /** kelto's events whose entry Codex trusts but the user switched off in /hooks. */
  switched_off?: string[];
}

export interface ObsidianVault {
  id: string;
  name: string;
  path: string;
}

export interface NotesElsewhere {
  dir: string;
  notes: number;
}

export interface MirrorView {
  dir: string | null;
  vault: ObsidianVault | null;
  vault_missing: boolean;
  last_error: string | null;
  /** Reports whose note is not written, each until a write of it succeeds. */
  failed: number;
  notes: number;
  /** Notes written under another name beside a file of the user's that holds the note's name. */
  beside: number;
  /**
   * Temporary files below the mirror folder that hold a save of the user's which a note write cut short
   * left there (never removed by kelto); paths below the folder. Absent from views of older versions.
   */
  stranded?: string[];
  last_saved: number | null;
  /** Where today's day, this week's and this month's notes go. */
  samples: string[];
  elsewhere: NotesElsewhere[];
}

export interface StatuslineProject {
  root: string;
  command: string;
  wrapped: boolean;
  disconnected: boolean;
}

export interface MirrorProgressEvent {
  done: number;
  total: number;
}

export interface EnvironmentInfo {
  claude_bin: string | null;
  codex_bin: string | null;
  claude_data: boolean;
  codex_homes: string[];
  hooks_installed: boolean;
  onboarded: boolean;
}

export interface Tokens {
  input: number;
  output: number;
  cache_read: number;
  cache_write_5m: number;
  cache_write_1h: number;
}

export interface Window {
  used_percent: number | null;
  resets_at: number | null;
}

export interface AccountLimits extends JsonObject {
  agent: AgentName;
  label: string;
  five_hour: Window | null;
  weekly: Window | null;
  spend: Window | null;
  at: number;
}

export interface ModelUsage {
  tokens: Tokens;
  cost: number | null;
}

/** Token use and cost; a cost that was not finite arrives as null. */
export interface Usage {
  tokens: Tokens;
  cost: number | null;
  unpriced: number;
  by_model: Record<string, ModelUsage>;
  by_hour: Array<number | null>;
}

export interface UsageDay {
  date: string;
  usage: Usage;
  minutes: number;
}

export interface UsageGroup {
  name: string;
  usage: Usage;
  series_cost: Array<number | null>;
  series_tokens: number[];
}

export interface UsageReport extends JsonObject {
  end: string;
  days: UsageDay[];
  total: Usage;
  active_minutes: number;
  by_project: UsageGroup[];
  by_model: UsageGroup[];
  by_agent: UsageGroup[];
  unknown_days: string[];
  month_cost: number | null;
  month_tokens: number;
  monthly_budget: number | null;
  prices_as_of: string;
  /** A day this report saved is in place but may not survive a power cut (its flush to the disk failed). */
  save_warning?: string | null;
}

export type UsageGrouping = 'by_project' | 'by_model' | 'by_agent';

/** Report answers: a failed generation carries its text in summary_error. */
export interface ReportAnswer extends JsonObject {
  summary_error?: string | null;
}

export interface ProjectRow {
  name: string;
  root: string;
  /** The root's bytes, escaped, where its name is not UTF-8: two such roots may show alike. */
  root_bytes?: string;
  days: number;
  minutes: number;
  commits: number;
  my_commits?: number;
  first_date: string;
  last_date: string;
  latest_summary: string | null;
}

export interface ProjectDay {
  date: string;
  minutes: number;
  sessions: number;
  commits: string[];
  my_commits?: number;
  summary: string | null;
  done: string[];
  next: string[];
}

export interface Evidence {
  date: string;
  turns: string[];
  label: string;
}

export interface KindStat {
  kind: string;
  label: string;
  blockers: number;
  minutes: number;
  unresolved_that_day: number;
  days: number;
  evidence: Evidence[];
}

export interface RepeatedError {
  command: string;
  days: number;
  failures: number;
  evidence: Evidence[];
}

export interface OpenIssue {
  id: string;
  text: string;
  since: string;
  days_open: number;
}

export interface HealthCheck {
  kind: string;
  title: string;
  now: number;
  before: number | null;
  evidence: Evidence[];
}

export interface PreviousStats {
  active_minutes: number;
  blocked_minutes: number;
  blockers: number;
}

export interface ProjectHealth {
  root: string;
  name: string;
  days: number;
  active_minutes: number;
  blocked_minutes: number;
  kinds: KindStat[];
  repeated_errors: RepeatedError[];
  interrupted: number;
  denials: number;
  open_issues: OpenIssue[];
  checks: HealthCheck[];
  previous: PreviousStats | null;
  session_attributed_days: number;
  issues_tracked_since: string | null;
}

export interface SuggestionCount {
  items: number;
  days: number;
}

export type SuggestionStatus = 'new' | 'applied' | 'dismissed';

export interface SuggestionEffect {
  days: number;
  before: SuggestionCount;
  after: SuggestionCount;
  state: 'early' | 'no_records' | 'uncomparable' | 'measured';
}

export interface SuggestionView {
  id: string;
  created: string;
  scope: string;
  title: string;
  why: string;
  action: string;
  text: string;
  target: string;
  evidence: string[];
  status: SuggestionStatus;
  applied_on: string | null;
  baseline: SuggestionCount;
  target_label: string;
  effect: SuggestionEffect | null;
}

export interface Turn {
  id: string;
  start: number;
  end: number;
  active_ms: number;
  prompt: string;
  tool_errors: number;
  interrupted: boolean;
  denials: number;
  tokens?: Tokens | null;
  cost?: number | null;
}

export interface SessionDigest {
  session: string;
  title: string | null;
  branch: string | null;
  first_at: number;
  last_at: number;
  prompts?: string[];
  turns?: Turn[];
}

export interface Commit {
  repo?: string | null;
  hash: string;
  subject: string;
  insertions: number;
  deletions: number;
  mine?: boolean | null;
  author?: string | null;
}

export interface Metrics {
  active_minutes: number;
  sessions: number;
  prompts: number;
  commits: number;
  my_commits?: number | null;
  insertions: number;
  deletions: number;
  tool_calls: number;
  tool_errors: number;
  denials: number;
  by_hour: number[];
  usage?: Usage | null;
}

export interface ProjectDigest {
  name: string;
  root: string;
  sessions: SessionDigest[];
  commits: Commit[];
  metrics: Metrics;
}

export interface DayDigest {
  projects: ProjectDigest[];
  metrics: Metrics;
}

export interface TimeBlock {
  label: string;
  project?: string;
  turns: string[];
  note?: string;
  minutes: number;
}

export interface Blocker {
  title: string;
  turns: string[];
  signal?: string;
  cause?: string;
  fix?: string;
  resolved: boolean;
  minutes: number;
}

export interface Visual {
  title: string;
  mermaid: string;
  caption?: string;
}

export interface Analysis {
  observations: string[];
  suggestions: string[];
}

export interface ProjectSummary {
  name: string;
  summary: string;
  done: string[];
  in_progress: string[];
  next: string[];
}

export interface Summary {
  headline: string;
  projects: ProjectSummary[];
  time?: TimeBlock[];
  blockers?: Blocker[];
  visuals?: Visual[];
  analysis?: Analysis;
}

export interface Report extends ReportAnswer {
  date: string;
  generated_at: number;
  model?: string | null;
  provider?: string | null;
  digest: DayDigest;
  summary?: Summary | null;
  usual_minutes?: number | null;
  /** Not stored: the job saved the report, but it may not survive a power cut (its flush to the disk failed). */
  save_warning?: string | null;
}

export interface WeekProject {
  name: string;
  summary: string;
  shipped: string[];
  ongoing: string[];
  next: string[];
}

export interface WeekSummary {
  headline: string;
  projects: WeekProject[];
  time?: TimeBlock[];
  blockers?: Blocker[];
  visuals?: Visual[];
  analysis?: Analysis;
}

export interface DayLine {
  date: string;
  minutes: number;
  commits: number;
  my_commits?: number | null;
  cost?: number | null;
  tokens?: number | null;
  headline?: string | null;
  projects?: Record<string, number> | null;
}

export interface WeekReport extends ReportAnswer {
  week_start: string;
  generated_at: number;
  model?: string | null;
  provider?: string | null;
  days: DayLine[];
  summary?: WeekSummary | null;
}

export interface MonthReport extends ReportAnswer {
  month: string;
  generated_at: number;
  model?: string | null;
  provider?: string | null;
  days: DayLine[];
  summary?: WeekSummary | null;
}

export interface HistoryDay {
  date: string;
  headline: string | null;
  minutes: number;
  commits: number;
  waiting: number;
  issues: number;
  /** The day's stored report could not be read; with `only_unreadable` nothing else is known of the day. */
  unreadable?: boolean;
  only_unreadable?: boolean;
}

export interface HistoryWeek {
  week_start: string;
  headline: string | null;
}

export interface HistoryList {
  days: HistoryDay[];
  weeks: HistoryWeek[];
  /** Days whose stored report could not be read (its bytes kept as a ".bad-" copy). */
  unreadable?: string[];
}

export interface OpenItem {
  id: string;
  project: string;
  text: string;
  kind: 'issue' | 'waiting' | string;
  since: string;
  closed_on: string | null;
  closed_how: string | null;
}

export type SuggestionRun = { added: number; dropped: number };
export type CodexModel = { slug: string; name: string };
export type MirrorVaults = { vaults: ObsidianVault[]; note: string | null };
