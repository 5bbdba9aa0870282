// The one way the page reaches the app's commands: one method per command,
// camelCase argument keys, a promise of the command's JSON answer. A failed
// command rejects with its plain text.
import { transport } from './transport';
import type {
  AccountLimits,
  Board,
  CodexModel,
  EnvironmentInfo,
  HistoryList,
  LastEvent,
  MirrorVaults,
  MonthReport,
  OpenItem,
  ProjectDay,
  ProjectHealth,
  ProjectRow,
  Report,
  ReportKind,
  ReportMode,
  Settings,
  SettingsView,
  SuggestionRun,
  SuggestionView,
  Today,
  UsageReport,
  WeekReport,
} from './types';

function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

export const CommandApi = {
  board: () => call<Board>('board_now'),
  ack: (agent: string, session: string) => call<null>('ack_session', { agent, session }),
  tail: (log: string) => call<string[]>('session_tail', { log }),
  today: () => call<Today>('today'),
  day: (date: string, mode: ReportMode) => call<Report>('day_report', { date, mode }),
  week: (date: string, mode: ReportMode) => call<WeekReport>('week_report', { date, mode }),
  month: (date: string, mode: ReportMode) => call<MonthReport>('month_report', { date, mode }),
  list: () => call<HistoryList>('list_reports'),
  runningReports: () => call<unknown>('running_reports'),
  projects: () => call<ProjectRow[]>('projects'),
  projectDays: (root: string, root_bytes?: string) =>
    call<ProjectDay[]>('project_days', root_bytes === undefined ? { root } : { root, root_bytes }),
  backfill: (days: number) => call<number>('backfill', { days }),
  projectsHealth: () => call<ProjectHealth[]>('projects_health'),
  classifyBlockers: () => call<number>('classify_blockers'),
  suggestions: () => call<SuggestionView[]>('suggestions'),
  makeSuggestions: () => call<SuggestionRun>('make_suggestions'),
  setSuggestionStatus: (id: string, status: string) => call<null>('set_suggestion_status', { id, status }),
  settings: () => call<SettingsView>('get_settings'),
  saveSettings: (s: Pick<Settings, 'provider' | 'model' | 'codex_model' | 'auto_summary_at'>) =>
    call<SettingsView>('save_settings', {
      provider: s.provider,
      model: s.model,
      codexModel: s.codex_model,
      autoSummaryAt: s.auto_summary_at,
    }),
  codexModels: () => call<CodexModel[]>('codex_models'),
  saveExcluded: (list: string[]) => call<SettingsView>('save_excluded', { list }),
  setHooks: (installThem: boolean, agent?: string | null) =>
    call<SettingsView>('set_hooks', { installThem, agent: agent ?? null }),
  lastEvents: () => call<LastEvent[]>('last_events'),
  openMain: (screen?: string | null) => call<null>('open_main', { screen: screen ?? null }),
  environment: () => call<EnvironmentInfo>('environment'),
  finishOnboarding: () => call<null>('finish_onboarding'),
  exportMarkdown: (kind: ReportKind, date: string) => call<string>('export_markdown', { kind, date }),
  exportPdf: (kind: ReportKind, date: string) => call<string>('export_pdf', { kind, date }),
  reveal: (path: string) => call<null>('reveal', { path }),
  openItems: () => call<OpenItem[]>('open_items'),
  waiting: () => call<number>('waiting'),
  openDownload: () => call<null>('open_download'),
  usage: (days: number, end?: string | null) => call<UsageReport>('usage_report', { days, end: end ?? null }),
  limits: () => call<AccountLimits[]>('usage_limits'),
  saveUsageSettings: (monthlyBudget: number | null, showCost: boolean) =>
    call<SettingsView>('save_usage_settings', { monthlyBudget, showCost }),
  saveAnalytics: (on: boolean) => call<SettingsView>('save_analytics', { on }),
  mirrorVaults: () => call<MirrorVaults>('mirror_vaults'),
  saveMirror: (
    dir: string | null,
    vault: string | null,
    daily: string,
    weekly: string,
    monthly: string,
    notify: boolean,
  ) => call<SettingsView>('save_mirror', { dir, vault, daily, weekly, monthly, notify }),
  testNotification: () => call<null>('test_notification'),
  openNotificationSettings: () => call<null>('open_notification_settings'),
  saveNotify: (notify: boolean, open: string) => call<SettingsView>('save_notify', { notify, open }),
  openMirrorDir: () => call<null>('open_mirror_dir'),
  resaveMirror: () => call<SettingsView>('resave_mirror'),
  openVault: () => call<null>('open_vault'),
  setStatusline: (on: boolean, showLine: boolean) => call<SettingsView>('set_statusline', { on, showLine }),
  setProjectStatusline: (roots: string[], on: boolean) =>
    call<SettingsView>('set_project_statusline', { roots, on }),
  closeOpenItem: (id: string) => call<OpenItem[]>('close_open_item', { id }),
} as const;

export type CommandApiType = typeof CommandApi;
