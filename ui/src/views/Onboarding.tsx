// The first-run page: what was found on this machine, session detection,
// launch at login, and the way into the app.
import { useEffect, useRef, useState } from 'react';
import { CommandApi } from '../bridge/commands';
import { autostart_disable, autostart_enable, autostart_is_enabled } from '../bridge/native';
import { error_text } from '../bridge/transport';
import type { EnvironmentInfo } from '../bridge/types';
import { Brand, Button, Toggle } from '../components/common';
import { Icon } from '../components/Icon';
import { track } from '../lib/analytics';
import { drag_region_down } from '../lib/drag';
import { use_focus_kept } from '../lib/focusFollows';
import { use_store } from '../lib/store';
import { checklist, create_onboarding } from './onboardingModel';
import type { ChecklistItem } from './onboardingModel';

function ChecklistRow({ item }: { item: ChecklistItem }) {
  return (
    <li className="flex gap-3 py-1.5" data-found={item.found ? 'true' : 'false'}>
      <span
        aria-hidden="true"
        className={`mt-[7px] inline-block h-2 w-2 shrink-0 rounded-full ${
          item.found ? 'bg-accent' : 'border border-faint'
        }`}
      />
      <div>
        <div className={item.found ? 'text-fg' : 'text-muted'}>{item.text}</div>
        {item.note !== null && <div className="text-[11.5px] text-faint">{item.note}</div>}
      </div>
    </li>
  );
}

export function Onboarding({ environment, onDone }: { environment: EnvironmentInfo; onDone: () => void }) {
  const [flow] = useState(() =>
    create_onboarding(environment, {
      set_hooks: () => CommandApi.setHooks(true, null),
      finish_onboarding: CommandApi.finishOnboarding,
      autostart_is_enabled,
      autostart_enable,
      autostart_disable,
      track,
      error_text,
      on_done: onDone,
    }),
  );
  useEffect(() => {
    flow.start();
    return () => flow.stop();
  }, [flow]);
  const state = use_store(flow.store);
  const on = state.hooks === 'on';
  const switcher = useRef<HTMLDivElement | null>(null);
  use_focus_kept(switcher);

  return (
    // Centred by its auto margins, not by the box's alignment: a column
    // taller than a short or zoomed window then starts at the scroll origin
    // instead of spilling above it, out of reach.
    <div className="flex h-full overflow-y-auto bg-canvas px-8" onMouseDown={drag_region_down} data-view="onboarding">
      <div className="m-auto w-full max-w-[520px] py-10">
        <Brand className="text-[14px]" />
        <h1 className="mt-6 text-[24px] font-medium leading-snug">
          하루, 한 주 동안 한 일을
          <br />
          프로젝트별로 요약해 드립니다.
        </h1>
        <p className="mt-3 text-muted">
          Claude Code와 Codex 기록에서 한 일, 작업마다 걸린 시간, 막힌 이유를 정리합니다. 요약은 PDF나 마크다운으로
          저장할 수 있습니다. 일하는 동안에는 확인이 필요한 대화를 트레이에 표시합니다.
        </p>
        <ul className="mt-6" data-checklist="">
          {checklist(environment).map((item, i) => (
            <ChecklistRow key={i} item={item} />
          ))}
        </ul>

        <div className="mt-5 border-t border-line-soft pt-5" data-section="hooks">
          <div className="flex items-start justify-between gap-4">
            <div>
              <div>세션 감지 켜기</div>
              <div className="text-[12px] text-muted">
                Claude Code와 Codex 설정에 작은 훅을 추가합니다. 다른 도구의 훅은 건드리지 않고, 대화 내용은 기록하지
                않습니다.
              </div>
            </div>
            {/* "켜짐" takes the place of the pressed "켜기", and the focus
                with it: the next Tab goes on from here, not from the top. */}
            <div ref={switcher} className="shrink-0">
              {on ? (
                <span
                  tabIndex={-1}
                  className="flex items-center rounded-sm text-[12.5px] text-muted"
                  data-hooks="on"
                >
                  <Icon name="check" size={13} /> 켜짐
                </span>
              ) : (
                <Button primary disabled={state.hooks === 'busy'} onClick={flow.install_hooks}>
                  {state.hooks === 'busy' ? '켜는 중…' : '켜기'}
                </Button>
              )}
            </div>
          </div>
          {state.hooks_error !== null && (
            <p className="mt-1.5 text-[12px] text-muted" data-error="">
              {state.hooks_error}
            </p>
          )}
          {on && environment.codex_homes.length > 0 && (
            <p className="mt-1.5 text-[12px] text-faint">
              다음에 Codex를 켜면 새 훅을 승인할지 묻습니다. 승인해야 Codex 세션도 잡힙니다.
            </p>
          )}
        </div>

        <div className="mt-4 flex items-start justify-between gap-4" data-section="autostart">
          <div>
            <div>로그인할 때 켜기</div>
            <div className="text-[12px] text-muted">트레이에 조용히 떠 있습니다.</div>
          </div>
          <Toggle on={state.autostart} onChange={flow.set_autostart} label="로그인할 때 켜기" />
        </div>

        <div className="mt-8 flex items-center gap-3">
          <Button primary={on} onClick={flow.finish}>
            시작하기
          </Button>
          {!on && <span className="text-[12px] text-muted">세션 감지는 나중에 설정에서 켤 수 있습니다.</span>}
        </div>
      </div>
    </div>
  );
}
