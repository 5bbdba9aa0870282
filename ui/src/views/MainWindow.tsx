// The main window: the first-run page until it is finished, then the
// sidebar, the screen switch, shortcuts, native events, the waiting badge and
// the job-end toasts. Screens not built yet show their frame.
import { Fragment, useCallback, useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { CommandApi } from '../bridge/commands';
import { app_version, listen, quit_app } from '../bridge/native';
import type { EnvironmentInfo, Today } from '../bridge/types';
import { Brand, EmptyState, PageHeader, Spinner } from '../components/common';
import { Icon } from '../components/Icon';
import type { IconName } from '../components/Icon';
import { ToastStack } from '../components/ToastStack';
import { ProjectsScreen } from '../screens/projects/ProjectsScreen';
import { UsageScreen } from '../screens/usage/UsageScreen';
import { track } from '../lib/analytics';
import { drag_region_down } from '../lib/drag';
import { keep_focus_in_view } from '../lib/focusView';
import { home_from_codex_homes, set_home_dir } from '../lib/format';
import { EnvironmentContext, use_media } from '../lib/hooks';
import { page_visibility } from '../lib/visibility';
import { handle_job_end, job_report, job_screen, leave_toast } from '../stores/jobEnds';
import type { OpenReport, Screen } from '../stores/jobEnds';
import { on_job_end, running_jobs, use_jobs } from '../stores/jobs';
import { show_toast } from '../stores/toasts';
import { SummaryScreen } from '../screens/summary/SummaryScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { Dot } from '../screens/settings/settingParts';
import { StatusBoard } from '../screens/status/StatusBoard';
import { sidebar_aside, sidebar_update_entry, start_main_window } from './mainWindowStart';
import type { SidebarUpdateEntry } from './mainWindowStart';
import { Onboarding } from './Onboarding';
import { open_update_dialog, start_update_checks, use_update_state } from '../update';
import { UpdateDialog } from '../update/UpdateDialog';

export const SHORTCUT_MOD = 'Ctrl';

interface NavItem {
  id: Screen;
  label: string;
  icon: IconName;
  key: string;
}

export const nav_items: NavItem[] = [
  { id: 'summary', label: '요약', icon: 'today', key: '1' },
  { id: 'status', label: '작업 현황', icon: 'now', key: '2' },
  { id: 'usage', label: '사용량', icon: 'usage', key: '3' },
  { id: 'projects', label: '프로젝트', icon: 'projects', key: '4' },
  { id: 'settings', label: '설정', icon: 'settings', key: ',' },
];

interface SettingsRequest {
  tab: string;
  focus: string | null;
  at: number;
}

export function MainWindow() {
  const [screen, set_screen] = useState<Screen>('summary');
  const [today, set_today] = useState<Today | null>(null);
  const [environment, set_environment] = useState<EnvironmentInfo | null>(null);
  const [open_report, set_open_report] = useState<OpenReport | null>(null);
  const [settings_request, set_settings_request] = useState<SettingsRequest | null>(null);
  const [waiting, set_waiting] = useState(0);
  const screen_ref = useRef(screen);
  screen_ref.current = screen;

  const go_to = useCallback((next: Screen) => {
    const leave = leave_toast(running_jobs(), screen_ref.current, next);
    if (leave) show_toast(leave);
    set_settings_request(null);
    screen_ref.current = next;
    set_screen(next);
  }, []);

  // The day buttons of the usage and projects screens open that day's report
  // directly, without the toast about jobs left behind.
  const open_day = useCallback((date: string) => {
    set_open_report({ kind: 'day', date });
    set_settings_request(null);
    screen_ref.current = 'summary';
    set_screen('summary');
  }, []);

  const take_environment = useCallback((env: EnvironmentInfo) => {
    set_home_dir(env.home ?? home_from_codex_homes(env.codex_homes));
    set_environment(env);
  }, []);
  const read_environment = useCallback(() => {
    CommandApi.environment().then(take_environment, () => undefined);
  }, [take_environment]);

  useEffect(
    () =>
      start_main_window({
        start_job_ends: () =>
          on_job_end((job, ok, error) =>
            handle_job_end(job, ok, error, {
              now: Date.now,
              screen: () => screen_ref.current,
              show_toast,
              track,
              change_agent: () => {
                set_settings_request({ tab: 'general', focus: 'summary', at: Date.now() });
                screen_ref.current = 'settings';
                set_screen('settings');
              },
              open_job: (j) => {
                const report = job_report(j.key);
                if (report) set_open_report(report);
                go_to(job_screen(j.key));
              },
            }),
          ),
        app_version,
        track,
        listen,
        // A newer version is looked for now and once a day; the popover never does.
        start_update_checks,
        environment: CommandApi.environment,
        running_reports: CommandApi.runningReports,
        today: CommandApi.today,
        waiting: CommandApi.waiting,
        key_target: window,
        visibility: page_visibility,
        set_environment: take_environment,
        set_today,
        set_waiting,
        set_open_report,
        go_to,
      }),
    [go_to, take_environment],
  );

  useEffect(() => {
    track('screen_viewed', { screen });
  }, [screen]);

  const column = useRef<HTMLElement | null>(null);
  const onboarding = !!environment && !environment.onboarded;
  useEffect(() => (column.current ? keep_focus_in_view(column.current) : undefined), [onboarding]);

  if (environment && !environment.onboarded) {
    return <Onboarding environment={environment} onDone={read_environment} />;
  }

  return (
    <EnvironmentContext.Provider value={environment}>
      <div className="flex h-full" data-view="main" data-screen={screen}>
        <Sidebar screen={screen} waiting={waiting} onPick={go_to} />
        <main
          ref={column}
          // The scroll bar's room is kept while the screen is short too, so
          // widths never change with the content's height: a bar that fits
          // its title while a report loads still fits it once the report
          // makes the column scroll.
          className="min-w-0 flex-1 overflow-y-auto [scrollbar-gutter:stable] print:overflow-visible"
        >
          <div
            // Opaque: scrolled text must not show through the drag strip.
            className="print-hidden sticky top-0 z-10 h-[var(--top-strip)] bg-canvas"
            onMouseDown={drag_region_down}
          />
          <div className="mx-auto max-w-[1040px] px-5 pb-16 md:px-10 print:max-w-none print:p-0">
            <ScreenFrame
              screen={screen}
              today={today}
              openReport={open_report}
              onOpenReport={set_open_report}
              request={settings_request}
              onOpenDay={open_day}
            />
          </div>
        </main>
      </div>
      <ToastStack />
      <UpdateDialog />
    </EnvironmentContext.Provider>
  );
}

function Sidebar({ screen, waiting, onPick }: { screen: Screen; waiting: number; onPick: (s: Screen) => void }) {
  const jobs = use_jobs();
  const update = sidebar_update_entry(use_update_state());
  // The width from which the sidebar shows its labels (Tailwind's md).
  const wide = use_media('(min-width: 768px)');
  return (
    <nav
      // A narrow window (or a large zoom) keeps the icons only, so the
      // screen beside them keeps room for its rows.
      className="print-hidden flex w-[52px] shrink-0 flex-col border-r border-line-soft bg-surface px-1.5 md:w-[208px] md:px-2.5"
      onMouseDown={drag_region_down}
    >
      <div className="h-11 shrink-0" />
      <div className="mb-4 hidden px-2 text-[14px] md:block">
        <Brand />
      </div>
      {nav_items.map((item) => {
        const side = sidebar_aside(item.id, jobs.some((j) => job_screen(j.key) === item.id), waiting);
        let aside: ReactNode;
        if (side.kind === 'busy') {
          aside = (
            <span
              className="absolute right-0 top-0 flex items-center gap-1 text-[11px] text-muted md:static"
              title="만드는 중"
            >
              <Spinner size={10} />
              <span className="hidden md:inline">만드는 중</span>
            </span>
          );
        } else if (side.kind === 'count') {
          // Beside the label the whole count; over the icon alone a small
          // corner badge, clear of the icon, with at most two characters.
          aside = (
            <span
              className="absolute -right-1 top-px h-[14px] min-w-[14px] rounded-full bg-accent px-[2px] text-center text-[10px] font-medium leading-[14px] text-on-accent md:static md:h-[18px] md:min-w-[18px] md:px-1.5 md:text-[11px] md:font-normal md:leading-[18px]"
              title="나를 기다리는 세션"
              data-badge=""
            >
              {wide ? side.count : side.short}
            </span>
          );
        } else {
          aside = <span className="hidden text-[11px] text-faint md:inline">{`${SHORTCUT_MOD}+${item.key}`}</span>;
        }
        const current = item.id === screen;
        // The update entry stands above the settings and takes over pushing
        // the bottom group down.
        const bottom = item.id === 'settings';
        return (
          <Fragment key={item.id}>
            {bottom && update && <UpdateEntry entry={update} />}
            <button
              type="button"
              data-nav={item.id}
              aria-current={current ? 'page' : undefined}
              onClick={() => onPick(item.id)}
              title={item.label}
              className={`${bottom ? (update ? '' : 'mt-auto') : ''} relative flex h-8 shrink-0 items-center justify-center gap-2.5 whitespace-nowrap rounded-md px-2 text-left md:justify-start transition-colors duration-fast ease-calm ${
                current ? 'bg-fg/[0.07] text-fg' : 'text-muted hover:bg-fg/[0.04] hover:text-fg'
              }`}
            >
              <Icon name={item.icon} size={15} />
              <span className="hidden flex-1 md:inline">{item.label}</span>
              {aside}
            </button>
          </Fragment>
        );
      })}
      {/* Not every desktop shows a tray, whose menu also has "종료". */}
      <button
        type="button"
        data-action="quit"
        onClick={() => void quit_app().catch(() => undefined)}
        title="종료"
        className="mb-3 flex h-8 shrink-0 items-center justify-center gap-2.5 whitespace-nowrap rounded-md px-2 text-left text-muted md:justify-start transition-colors duration-fast ease-calm hover:bg-fg/[0.04] hover:text-fg"
      >
        <Icon name="quit" size={15} />
        <span className="hidden flex-1 md:inline">종료</span>
        <span className="hidden text-[11px] text-faint md:inline">{`${SHORTCUT_MOD}+Q`}</span>
      </button>
    </nav>
  );
}

function UpdateEntry({ entry }: { entry: SidebarUpdateEntry }) {
  return (
    <button
      type="button"
      data-nav="update"
      onClick={open_update_dialog}
      title={`${entry.label} ${entry.version}`}
      className="mt-auto flex h-8 shrink-0 items-center justify-center gap-2.5 whitespace-nowrap rounded-md px-2 text-left text-fg md:justify-start transition-colors duration-fast ease-calm hover:bg-fg/[0.04]"
    >
      <span className="flex w-[15px] justify-center">
        <Dot on />
      </span>
      <span className="hidden flex-1 md:inline">{entry.label}</span>
      <span className="hidden text-[11px] tabular-nums text-muted md:inline">{entry.version}</span>
    </button>
  );
}

function ScreenFrame({
  screen,
  today,
  openReport,
  onOpenReport,
  request,
  onOpenDay,
}: {
  screen: Screen;
  today: Today | null;
  openReport: OpenReport | null;
  onOpenReport: (next: OpenReport) => void;
  request: SettingsRequest | null;
  onOpenDay: (date: string) => void;
}) {
  const item = nav_items.find((i) => i.id === screen)!;
  if (screen === 'summary') {
    if (!today) return null;
    return <SummaryScreen today={today.date} open={openReport} onChange={onOpenReport} />;
  }
  if (screen === 'status') return <StatusBoard />;
  if (screen === 'usage' && !today) return null;
  if (screen === 'usage') return <UsageScreen today={today!.date} onOpenDay={onOpenDay} />;
  if (screen === 'projects') return <ProjectsScreen onOpenDay={onOpenDay} />;
  if (screen === 'settings') return <SettingsScreen key={request?.at ?? 0} tab={request?.tab} focus={request?.focus} />;
  return (
    <div data-request={request ? `${request.tab}:${request.focus ?? ''}` : undefined}>
      <PageHeader eyebrow={item.label} title={item.label} />
      <EmptyState>이 화면은 곧 채워집니다.</EmptyState>
    </div>
  );
}
