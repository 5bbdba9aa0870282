// The settings screen: one settings view held here, tabs that show it, and
// every change sent through `run`, whose answer replaces the whole view.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import { error_text } from '../../bridge/transport';
import type { SettingsView } from '../../bridge/types';
import { EmptyState, Section } from '../../components/common';
import { use_view_memory } from '../../stores/viewMemory';
import { VersionRow } from '../../update/VersionRow';
import { AgentsTab } from './AgentsTab';
import { GeneralSettings } from './GeneralSettings';
import { IntegrationsTab } from './IntegrationsTab';
import { NotificationsTab } from './NotificationsTab';
import { TABS, shown_tab } from './logic';
import type { TabId } from './logic';
import { create_settings_runner } from './runner';
import { SettingRow } from './settingParts';
import type { TabProps } from './settingParts';

export function SettingsScreen({ tab, focus }: { tab?: string | null; focus?: string | null }) {
  const [remembered, remember] = use_view_memory<string | null>('settings.tab', null);
  const [view, set_view] = useState<SettingsView | null>(null);
  // A failure belongs to the tab it happened on (null: the screen's own, the
  // settings that could not be read) and shows there only.
  const [failure, set_failure] = useState<{ text: string; tab: TabId | null } | null>(null);
  const [busy, set_busy] = useState(false);
  const shown = useRef<TabId | null>(null);
  const set_error = useCallback(
    (text: string | null) => set_failure(text === null ? null : { text, tab: shown.current }),
    [],
  );

  const run = useMemo(
    () => create_settings_runner({ view: set_view, error: set_error, busy: set_busy }),
    [set_error],
  );
  const on_error = useCallback((text: string) => set_error(text), [set_error]);
  // The error line stands under the tabs, while the change that failed may be
  // far down a tab in a small window: it comes into sight when it appears
  // (below the strip that stays at the top), the focus staying where it is.
  const error_line = useRef<HTMLParagraphElement | null>(null);
  useEffect(() => {
    if (failure !== null) error_line.current?.scrollIntoView({ block: 'nearest' });
  }, [failure]);

  useEffect(() => {
    let alive = true;
    CommandApi.settings().then(
      (v) => {
        if (alive) set_view((old) => old ?? v);
      },
      (e: unknown) => {
        if (alive) set_error(error_text(e));
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  // A tab asked for by the main window shows until the user picks another;
  // the screen is mounted afresh for every such request.
  const [asked, set_asked] = useState<string | null>(tab ?? null);
  const current: TabId = shown_tab(asked, remembered);
  shown.current = view ? current : null;
  const error = failure !== null && (failure.tab === null || failure.tab === current) ? failure.text : null;
  const pick = (id: TabId) => {
    set_asked(null);
    remember(id);
  };

  const request = tab ? `${tab}:${focus ?? ''}` : undefined;
  if (!view) {
    return (
      <div data-screen-body="settings" data-request={request}>
        <EmptyState>{error ?? '불러오는 중…'}</EmptyState>
      </div>
    );
  }

  const props: TabProps = { v: view, busy, run, onError: on_error };
  return (
    <div data-screen-body="settings" data-request={request} data-busy={busy ? '' : undefined}>
      <h1 className="mt-1 text-[21px] font-medium">설정</h1>
      <div role="tablist" className="mt-5 flex flex-wrap gap-1 whitespace-nowrap border-b border-line-soft">
        {TABS.map((t) => {
          const selected = t.id === current;
          return (
            <button
              key={t.id}
              type="button"
              role="tab"
              data-tab={t.id}
              aria-selected={selected}
              onClick={() => pick(t.id)}
              className={`-mb-px h-8 border-b-2 px-3 text-[13px] transition-colors duration-fast ease-calm ${
                selected ? 'border-fg text-fg' : 'border-transparent text-muted hover:text-fg'
              }`}
            >
              {t.label}
            </button>
          );
        })}
      </div>
      {error !== null && (
        <p
          ref={error_line}
          className="mt-2 scroll-mt-[var(--top-strip)] text-[12.5px] text-muted"
          data-settings-error=""
          role="status"
        >
          {error}
        </p>
      )}
      <div role="tabpanel" data-tabpanel={current}>
        {current === 'agents' && <AgentsTab {...props} />}
        {current === 'integrations' && <IntegrationsTab {...props} />}
        {current === 'general' && (
          <GeneralSettings {...props} focus={asked !== null && asked === current ? focus ?? null : null} />
        )}
        {current === 'notifications' && <NotificationsTab {...props} />}
        {current === 'about' && <AboutTab />}
      </div>
    </div>
  );
}

// The about tab: the running version and the way to an update.
function AboutTab() {
  return (
    <Section title="앱">
      <SettingRow label="버전">
        <VersionRow />
      </SettingRow>
    </Section>
  );
}
