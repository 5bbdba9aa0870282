// The notifications tab: summary notifications on and off, a test, what a
// click opens, and the way to the desktop's own notification settings.
import { useRef } from 'react';
import { CommandApi } from '../../bridge/commands';
import { error_text } from '../../bridge/transport';
import { Button, Section, Toggle } from '../../components/common';
import { SelectMenu } from '../../components/SelectMenu';
import { use_focus_kept } from '../../lib/focusFollows';
import { INPUT_CLASS, SettingRow } from './settingParts';
import type { TabProps } from './settingParts';

export function NotificationsTab(props: TabProps) {
  return (
    <div data-tab-body="notifications">
      <Section title="요약 알림">
        <SummaryNotifyRow {...props} />
        <NotifyOpenRow {...props} />
      </Section>
      <Section title="기타 알림">
        <p className="text-muted">
          현재 데스크톱 알림은 자동 요약 완료·실패 시에 보냅니다. 작업 현황은 트레이 아이콘에서 확인할 수 있습니다.
        </p>
      </Section>
    </div>
  );
}

export function SummaryNotifyRow({ v, busy, run, onError }: TabProps) {
  const s = v.settings;
  const report = (e: unknown) => onError(error_text(e));
  // The switch is off limits while its change is saved: the focus comes back
  // to it, not to the page.
  const kept = useRef<HTMLSpanElement | null>(null);
  use_focus_kept(kept);
  return (
    <SettingRow label="요약 알림" hint="자동 요약이 끝나면 한 줄 요약을 알림으로 보여 줍니다.">
      <div className="flex items-center gap-3">
        <span ref={kept} className="inline-flex">
          <Toggle
            label="요약 알림"
            on={s.notify}
            disabled={busy}
            onChange={(next) => void run(CommandApi.saveNotify(next, s.notify_open))}
          />
        </span>
        <Button disabled={!s.notify} onClick={() => CommandApi.testNotification().catch(report)}>
          시험 알림 보내기
        </Button>
      </div>
      <p className="mt-2 text-[11.5px] text-faint">
        알림이 안 오나요?{' '}
        <button
          type="button"
          className="text-muted underline underline-offset-2 hover:text-fg"
          onClick={() => CommandApi.openNotificationSettings().catch(report)}
        >
          시스템 설정 열기
        </button>
        에서 kelto 알림을 허용해 주세요.
      </p>
    </SettingRow>
  );
}

function NotifyOpenRow({ v, busy, run }: TabProps) {
  const s = v.settings;
  const vault = s.obsidian_vault !== null;
  // The field is off limits while its choice is saved: a choice made by the
  // keyboard keeps the focus there.
  const kept = useRef<HTMLDivElement | null>(null);
  use_focus_kept(kept);
  return (
    <SettingRow
      label="알림을 누르면"
      hint={vault ? '완료된 요약을 열 위치입니다.' : 'Obsidian 노트로 열려면 통합 탭에서 볼트를 연결해 주세요.'}
    >
      <div ref={kept}>
        <SelectMenu
          className={`${INPUT_CLASS} w-48`}
          label="요약 알림을 눌렀을 때 열 위치"
          value={s.notify_open}
          disabled={busy || !s.notify}
          options={[
            { value: 'kelto', label: 'kelto 요약' },
            { value: 'obsidian', label: 'Obsidian 노트', disabled: !vault },
          ]}
          onChange={(open) => void run(CommandApi.saveNotify(s.notify, open))}
        />
      </div>
    </SettingRow>
  );
}
