// The agents tab: per agent, whether it is here, its hooks in each of its
// files, its last event, and the command line summaries would use; for
// Claude Code also the status line that records the account limits.
import { useContext, useEffect, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import type { AgentHooks, LastEvent, SettingsView } from '../../bridge/types';
import { Button, Section, Toggle } from '../../components/common';
import { track } from '../../lib/analytics';
import { format_clock, format_relative_time, tilde_home } from '../../lib/format';
import { use_confirmation, use_focus_kept } from '../../lib/focusFollows';
import { EnvironmentContext } from '../../lib/hooks';
import { use_view_memory } from '../../stores/viewMemory';
import { Dot, FileWaitNotice, SettingRow, use_file_change } from './settingParts';
import type { TabProps } from './settingParts';
import {
  HOOK_STATE_LABELS,
  LOOKED_AT,
  agent_label,
  last_event_of,
  last_path_part,
  overall_hook_state,
  short_command,
} from './logic';
import type { LastEventTime } from './logic';
import type { Run } from './runner';

export const LAST_EVENTS_POLL_MS = 5000;

export function AgentsTab({ v, busy, run, onError }: TabProps) {
  const [selected, select] = use_view_memory<string>('settings.agent', 'claude');
  const [events, set_events] = useState<LastEvent[] | null>(null);
  const [now, set_now] = useState(() => Date.now());
  const [reload, set_reload] = useState(0);

  useEffect(() => {
    let alive = true;
    const poll = () =>
      CommandApi.lastEvents().then(
        (list) => {
          if (!alive) return;
          set_events(Array.isArray(list) ? list : []);
          set_now(Date.now());
        },
        () => alive && set_events(null),
      );
    void poll();
    const timer = setInterval(poll, LAST_EVENTS_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [reload]);

  const shown = v.agents.find((a) => a.agent === selected) ?? v.agents[0];
  const last_text = (t: LastEventTime) => (t === undefined || t === null ? '—' : format_relative_time(now, t));

  return (
    <div className="mt-10 grid grid-cols-1 gap-8 lg:grid-cols-[14rem_minmax(0,1fr)]" data-tab-body="agents">
      <div className="flex flex-col gap-1">
        {v.agents.map((a) => {
          const state = overall_hook_state(a);
          const current = a.agent === shown?.agent;
          return (
            <button
              key={a.agent}
              type="button"
              data-agent={a.agent}
              aria-current={current ? 'true' : undefined}
              onClick={() => select(a.agent)}
              className={`flex items-start gap-2.5 rounded-md px-2.5 py-2 text-left transition-colors duration-fast ease-calm ${
                current ? 'bg-fg/[0.07]' : 'hover:bg-fg/[0.04]'
              }`}
              data-present={a.present ? undefined : 'false'}
            >
              <span className="mt-[7px]">
                <Dot on={a.present && state === 'installed'} />
              </span>
              <span className="min-w-0">
                {/* An agent not on this computer stands back by its colour, still readable. */}
                <span className={`block ${a.present ? 'text-fg' : 'text-muted'}`}>{agent_label(a.agent)}</span>
                <span className="block truncate text-[11.5px] text-faint">
                  {`${a.present ? HOOK_STATE_LABELS[state] : '이 컴퓨터에 없음'} · ${last_text(last_event_of(events, a.agent))}`}
                </span>
              </span>
            </button>
          );
        })}
      </div>
      {shown && (
        <AgentPane
          key={shown.agent}
          v={v}
          busy={busy}
          run={run}
          onError={onError}
          agent={shown}
          last={last_event_of(events, shown.agent)}
          now={now}
          onChanged={() => set_reload((n) => n + 1)}
        />
      )}
    </div>
  );
}

function AgentPane({
  v,
  busy,
  run,
  agent,
  last,
  now,
  onChanged,
}: TabProps & { agent: AgentHooks; last: LastEventTime; now: number; onChanged: () => void }) {
  const environment = useContext(EnvironmentContext);
  // Keyed by agent above, so a confirmation never carries over to the other one.
  const { asking: confirm, set_asking: set_confirm, box: confirm_box } = use_confirmation<HTMLSpanElement>();
  const name = agent_label(agent.agent);
  // "정말 제거" leaves a "제거" with nothing to remove: the focus goes to
  // "설치" once the change is saved.
  const buttons = useRef<HTMLDivElement | null>(null);
  use_focus_kept(buttons);
  const { waiting, change: change_file } = use_file_change(run);

  if (!agent.present) {
    return (
      <div data-pane={agent.agent}>
        <h2 className="text-[15px] font-medium">{name}</h2>
        <p className="mt-3 text-muted">
          이 컴퓨터에서 찾지 못했습니다. 찾아본 곳: <span className="font-mono text-[12px]">{LOOKED_AT[agent.agent] ?? ''}</span>
        </p>
      </div>
    );
  }

  const state = overall_hook_state(agent);
  const all_missing = agent.targets.every((t) => t.state === 'missing');
  const bin = agent.agent === 'claude' ? environment?.claude_bin : environment?.codex_bin;

  const change = (install: boolean) => {
    set_confirm(false);
    const pending = CommandApi.setHooks(install, agent.agent);
    if (install) {
      pending.then(
        () => track('hooks_installed', { agent: agent.agent, from: 'settings' }),
        () => undefined,
      );
    }
    void change_file(pending).finally(onChanged);
  };

  return (
    <div data-pane={agent.agent}>
      <h2 className="text-[15px] font-medium">{name}</h2>
      <SettingRow label="훅" hint="에이전트가 상태를 알려 주는 통로입니다. 다른 도구의 훅은 건드리지 않습니다.">
        <div className="flex items-center gap-2" data-hook-state={state}>
          <Dot on={state === 'installed'} />
          <span>{HOOK_STATE_LABELS[state]}</span>
        </div>
        {agent.targets
          .filter((t) => t.all_hooks_off)
          .map((t) => (
            <div key={t.file} className="mt-2 text-[12px] text-muted" role="status" data-all-hooks-off={t.file}>
              <p className="font-medium text-fg">Claude Code의 훅이 꺼져 있습니다</p>
              <p className="mt-1">
                <span className="font-mono text-[11.5px]">{tilde_home(t.file)}</span>에{' '}
                <span className="font-mono text-[11.5px]">"disableAllHooks": true</span>가 있어 Claude Code가 kelto의
                훅을 포함해 어떤 훅도 실행하지 않습니다. 보드는 Claude Code가 남기는 세션 목록으로 작업 중과 허락·질문
                대기만 알 수 있고, 끝난 작업(읽지 않은 답)은 보드와 메뉴 막대의 개수에 나오지 않습니다. 다시 켜려면 이
                줄을 지우거나 false로 바꿔 주세요.
              </p>
            </div>
          ))}
        {agent.targets
          .filter((t) => t.detail)
          .map((t) => (
            <div key={t.file} className="mt-1 text-[11.5px] text-faint" data-hook-detail="">
              {t.detail}
            </div>
          ))}
      </SettingRow>
      <SettingRow label="설정 파일">
        {agent.targets.length === 0 ? (
          <div className="text-muted">없음</div>
        ) : (
          agent.targets.map((t) => (
            <div key={t.file} className="flex items-center justify-between gap-3" data-target={t.state}>
              <span className="truncate font-mono text-[12px]" title={t.file}>
                {tilde_home(t.file)}
              </span>
              {agent.targets.length > 1 && (
                <span className="shrink-0 text-[11.5px] text-muted">{HOOK_STATE_LABELS[t.state]}</span>
              )}
            </div>
          ))
        )}
      </SettingRow>
      <SettingRow label="마지막 이벤트">
        <span data-last-event="">
          {last === undefined ? (
            '—'
          ) : last === null ? (
            '최근 7일 없음'
          ) : (
            <>
              {format_relative_time(now, last)}{' '}
              <span className="font-mono text-[11.5px] text-faint">({format_clock(last)})</span>
            </>
          )}
        </span>
      </SettingRow>
      <SettingRow label="명령" hint="설정 > 설정 탭 > 요약에서 요약 에이전트로 고르면 이 명령으로 요약을 만듭니다.">
        {bin ? (
          <span className="font-mono text-[12px]" title={bin}>
            {tilde_home(bin)}
          </span>
        ) : (
          <span className="text-muted">{`찾지 못했습니다. ${agent.agent === 'claude' ? 'Claude Code를' : 'Codex를'} 설치하고 한 번 로그인해 주세요.`}</span>
        )}
      </SettingRow>
      <div ref={buttons} className="mt-3 flex gap-2" data-hook-buttons="">
        <Button primary={state !== 'installed'} disabled={busy} onClick={() => change(true)}>
          {state === 'installed' ? '다시 설치' : '설치'}
        </Button>
        <span ref={confirm_box} className="contents">
          {confirm ? (
            <>
              <Button disabled={busy} onClick={() => change(false)}>
                정말 제거
              </Button>
              <Button onClick={() => set_confirm(false)}>취소</Button>
            </>
          ) : (
            <Button disabled={busy || all_missing} onClick={() => set_confirm(true)}>
              제거
            </Button>
          )}
        </span>
      </div>
      {waiting && <FileWaitNotice />}
      {agent.agent === 'codex' && agent.targets.some((t) => t.state === 'installed') && (
        <p className="mt-3 text-[11.5px] text-faint">Codex는 새 훅을 Codex 화면에서 승인해야 실행합니다.</p>
      )}
      {!v.hook_binary_present && (
        <p className="mt-3 text-[12px] text-muted" data-no-hook-program="">
          훅 프로그램이 아직 설치되지 않았습니다. 위의 "설치"를 누르면 함께 설치됩니다.
        </p>
      )}
      {agent.agent === 'claude' && <UsageLimitSettings v={v} busy={busy} run={run} />}
    </div>
  );
}

export function UsageLimitSettings({ v, busy, run }: { v: SettingsView; busy: boolean; run: Run }) {
  const on = v.statusline !== 'off';
  const projects = v.statusline_projects;
  // The status line is in Claude Code's settings and each project's: its
  // switches wait for another program's save as the hooks' do.
  const { waiting, change } = use_file_change(run);
  const set_line = (next: boolean, show_line: boolean) => void change(CommandApi.setStatusline(next, show_line));
  const set_projects = (roots: string[], next: boolean) => void change(CommandApi.setProjectStatusline(roots, next));
  // The switch is off limits while its change is saved: the focus comes back
  // to it, not to the page.
  const row = useRef<HTMLDivElement | null>(null);
  use_focus_kept(row);
  return (
    <Section title="사용 한도">
      <SettingRow
        label="Claude Code 사용 한도 가져오기"
        hint={
          v.statusline_had_original || v.statusline_user_line
            ? 'Claude Code가 상태 표시줄에 넘기는 5시간·주간 한도를 기록합니다. 지금 쓰는 상태 표시줄은 그대로 보입니다. 끄면 원래 설정으로 돌아갑니다.'
            : 'Claude Code가 상태 표시줄에 넘기는 5시간·주간 한도를 기록합니다. Pro, Max 구독에서만 알려 줍니다. 끄면 원래 설정으로 돌아갑니다.'
        }
      >
        <div ref={row}>
          <Toggle
            label="Claude Code 사용 한도 가져오기"
            on={on}
            disabled={busy || !v.hook_binary_present}
            onChange={(next) => set_line(next, v.statusline_show_line)}
          />
          {v.statusline === 'disconnected' && (
            <div className="mt-2 flex items-center gap-3" data-statusline-disconnected="">
              <span className="text-muted">연결이 끊겼습니다. 다른 도구가 상태 표시줄 설정을 바꿨습니다.</span>
              <Button disabled={busy} onClick={() => set_line(true, v.statusline_show_line)}>
                다시 연결
              </Button>
            </div>
          )}
        </div>
        {!v.hook_binary_present && <p className="mt-2 text-muted">먼저 세션 감지를 켜 주세요.</p>}
      </SettingRow>
      {on && projects.length > 0 && (
        <SettingRow
          label="프로젝트 상태 표시줄"
          hint="이 폴더들은 자기 상태 표시줄을 써서, 여기서 연 세션은 위 설정을 거치지 않습니다. 연결하면 각 프로젝트의 개인 설정 파일에 kelto를 넣고 원래 상태 표시줄은 그대로 보입니다. 공유 설정 파일과 git 상태는 건드리지 않습니다."
        >
          <ul>
            {projects.map((p) => (
              <li key={p.root} className="flex items-center justify-between gap-3 py-1" data-project={p.root}>
                <span className="min-w-0 truncate" title={`${p.root}\n${p.command}`}>
                  {last_path_part(p.root)}{' '}
                  <span className="font-mono text-[11.5px] text-faint" data-short-command="">
                    {short_command(p.command)}
                  </span>
                </span>
                <span className="flex shrink-0 items-center gap-3">
                  <span className={`text-[12px] ${p.wrapped ? 'text-muted' : ''}`}>
                    {p.wrapped ? '연결됨' : p.disconnected ? '연결 끊김' : '연결 안 됨'}
                  </span>
                  <Button disabled={busy} onClick={() => set_projects([p.root], !p.wrapped)}>
                    {p.wrapped ? '해제' : '연결'}
                  </Button>
                </span>
              </li>
            ))}
          </ul>
          {projects.some((p) => !p.wrapped) && (
            <Button primary className="mt-2" disabled={busy} onClick={() => set_projects([], true)}>
              모두 연결
            </Button>
          )}
        </SettingRow>
      )}
      {v.statusline === 'on' && !v.statusline_had_original && (
        <SettingRow
          label="터미널에 한 줄 보이기"
          hint="Claude Code 아래에 모델, 대화 창, 한도를 한 줄로 보여 줍니다. 끄면 기록만 하고 아무것도 보이지 않습니다."
        >
          <Toggle
            label="터미널에 한 줄 보이기"
            on={v.statusline_show_line}
            disabled={busy}
            onChange={(next) => set_line(true, next)}
          />
        </SettingRow>
      )}
      {waiting && <FileWaitNotice />}
    </Section>
  );
}
