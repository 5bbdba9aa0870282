// The general tab: excluded folders, cost and budget, the summary agent and
// its model, the daily summary time, zoom, launch at login and analytics.
import { useContext, useEffect, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import { autostart_disable, autostart_enable, autostart_is_enabled } from '../../bridge/native';
import { error_text } from '../../bridge/transport';
import type { CodexModel } from '../../bridge/types';
import { Button, Section, Toggle } from '../../components/common';
import { SelectMenu } from '../../components/SelectMenu';
import { ANALYTICS_IN_BUILD, set_analytics } from '../../lib/analytics';
import { tilde_home } from '../../lib/format';
import { EnvironmentContext } from '../../lib/hooks';
import { set_show_cost } from '../../stores/showCost';
import { ZOOM_DEFAULT, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP, set_zoom, use_zoom } from '../../stores/zoom';
import { INPUT_CLASS, SettingRow } from './settingParts';
import type { TabProps } from './settingParts';
import {
  auto_summary_options,
  budget_text,
  budget_value,
  codex_model_options,
  excluded_with,
  excluded_without,
  filter_budget_input,
  summary_settings,
} from './logic';
import type { SummaryChoice } from './logic';

const PRIVACY_NOTE = ANALYTICS_IN_BUILD
  ? 'kelto는 아무것도 밖으로 보내지 않습니다. 요약을 만들 때만 그날의 작업 기록이 요약 에이전트(Claude Code나 Codex)로 전달되고, 켜 두면 사용 기록이 PostHog로 갑니다.'
  : 'kelto는 아무것도 밖으로 보내지 않습니다. 요약을 만들 때만 그날의 작업 기록이 요약 에이전트(Claude Code나 Codex)로 전달됩니다.';
const ANALYTICS_HINT = '앱 실행, 연 화면, 요약 성공 여부만 익명으로 보냅니다. 프로젝트, 경로, 대화, 요약 내용은 보내지 않습니다.';
const NO_ANALYTICS_HINT = '이 빌드에는 사용 기록을 받을 곳이 없어 아무것도 보내지 않습니다.';


const prefers_reduced_motion = () =>
  typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function GeneralSettings({ v, busy, run, onError, focus }: TabProps & { focus: string | null }) {
  const s = v.settings;
  const environment = useContext(EnvironmentContext);
  const zoom = use_zoom();
  const [typed, set_typed] = useState('');
  const [login, set_login] = useState<boolean | null>(null);
  const [budget, set_budget] = useState(() => budget_text(s.monthly_budget));
  const [codex_models, set_codex_models] = useState<CodexModel[] | null>(null);

  useEffect(() => {
    let alive = true;
    autostart_is_enabled().then(
      (on) => alive && set_login(Boolean(on)),
      () => alive && set_login(false),
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    if (focus !== 'summary') return;
    document
      .getElementById('settings-summary')
      ?.scrollIntoView({ block: 'start', behavior: prefers_reduced_motion() ? 'auto' : 'smooth' });
  }, [focus]);

  const is_codex = s.provider === 'codex';
  const models_loaded = codex_models !== null;
  useEffect(() => {
    if (!is_codex || models_loaded) return;
    let alive = true;
    CommandApi.codexModels().then(
      (list) => alive && set_codex_models(Array.isArray(list) ? list : []),
      () => alive && set_codex_models([]),
    );
    return () => {
      alive = false;
    };
  }, [is_codex, models_loaded]);

  const save_summary = (change: Partial<SummaryChoice>) =>
    void run(CommandApi.saveSettings(summary_settings(s, change)));

  const add = () => {
    const list = excluded_with(v.excluded, typed);
    if (!list) return;
    set_typed('');
    void run(CommandApi.saveExcluded(list));
  };

  const set_login_item = (on: boolean) => {
    (on ? autostart_enable() : autostart_disable()).then(
      () => set_login(on),
      (e: unknown) => onError(error_text(e)),
    );
  };

  const stored_budget = budget_text(s.monthly_budget);
  const options = codex_model_options(codex_models ?? [], s.codex_model);

  const agent_button = (provider: 'claude' | 'codex', label: string) => {
    const bin = provider === 'claude' ? environment?.claude_bin : environment?.codex_bin;
    const current = s.provider === provider;
    const missing = !bin;
    return (
      <Button
        primary={current}
        disabled={missing && !current}
        tooltip={missing ? '이 컴퓨터에서 찾지 못했습니다' : undefined}
        onClick={() => save_summary({ provider })}
      >
        {label}
      </Button>
    );
  };

  return (
    <div data-tab-body="general">
      <Section title="세션 감지">
        <SettingRow
          label="제외 폴더"
          hint="이 경로 아래 세션은 현황판, 기록, 요약 어디에도 넣지 않습니다. 임시 폴더는 요약에서 기본으로 빠집니다."
        >
          {v.excluded.length === 0 ? (
            <div className="text-muted">없음</div>
          ) : (
            <ul data-excluded="">
              {v.excluded.map((entry, i) => (
                <li key={`${i}:${entry}`} className="flex h-7 items-center justify-between gap-3">
                  <span className="truncate font-mono text-[12px]" title={entry}>
                    {tilde_home(entry)}
                  </span>
                  <button
                    type="button"
                    className="shrink-0 text-[12px] text-muted hover:text-fg"
                    onClick={() => void run(CommandApi.saveExcluded(excluded_without(v.excluded, entry)))}
                  >
                    빼기
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="mt-2 flex gap-2">
            <input
              // Shrinks in a narrow window so 추가 stays beside it, inside the row.
              className={`${INPUT_CLASS} w-64 min-w-0 shrink font-mono`}
              placeholder="~/private-repo"
              value={typed}
              aria-label="제외할 폴더"
              onChange={(e) => set_typed(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.nativeEvent.isComposing) add();
              }}
            />
            <Button onClick={add} disabled={typed.trim() === ''} className="shrink-0">
              추가
            </Button>
          </div>
        </SettingRow>
      </Section>

      <Section title="사용량">
        <SettingRow
          label="환산 비용 보이기"
          hint="토큰에 공개 API 가격을 곱한 값입니다. 구독으로 쓰면 실제로 내는 돈과 다릅니다."
        >
          <Toggle
            label="환산 비용 보이기"
            on={s.show_cost}
            disabled={busy}
            onChange={(next) => {
              set_show_cost(next);
              void run(CommandApi.saveUsageSettings(s.monthly_budget, next));
            }}
          />
        </SettingRow>
        <SettingRow label="월 예산" hint="환산 비용 기준입니다. 사용량 화면에 이번 달 진행이 나옵니다.">
          <div className="flex items-center gap-2">
            <span className="text-muted">$</span>
            <input
              className={`${INPUT_CLASS} w-32`}
              inputMode="decimal"
              placeholder="예산 없음"
              aria-label="월 예산"
              value={budget}
              onChange={(e) => set_budget(filter_budget_input(e.target.value))}
            />
            <Button
              disabled={busy || budget === stored_budget}
              onClick={() => void run(CommandApi.saveUsageSettings(budget_value(budget), s.show_cost))}
            >
              저장
            </Button>
          </div>
        </SettingRow>
      </Section>

      <Section title="요약" id="settings-summary">
        <SettingRow
          label="요약 에이전트"
          hint="요약과 제안을 만드는 에이전트입니다. 요약 재료(요청과 답)는 고른 쪽 서비스로 갑니다. 한도에 걸리면 다른 쪽으로 바꿔 다시 만들 수 있습니다."
        >
          <div className="flex gap-2" data-provider={s.provider}>
            {agent_button('claude', 'Claude Code')}
            {agent_button('codex', 'Codex')}
          </div>
        </SettingRow>
        {is_codex ? (
          <SettingRow label="모델" hint="Codex가 보여 주는 모델입니다. 기본은 Codex가 정한 모델을 씁니다.">
            <SelectMenu
              className={`${INPUT_CLASS} w-64`}
              label="Codex 모델"
              value={s.codex_model ?? ''}
              disabled={!models_loaded}
              options={options}
              onChange={(m) => save_summary({ codex_model: m === '' ? null : m })}
            />
          </SettingRow>
        ) : (
          <SettingRow label="모델" hint="요약을 만드는 Claude Code 모델입니다.">
            <div className="flex gap-2" data-model={s.model}>
              {v.models.map((m) => (
                <Button key={m} primary={m === s.model} onClick={() => save_summary({ model: m })}>
                  {m}
                </Button>
              ))}
            </div>
          </SettingRow>
        )}
        <SettingRow
          label="매일 자동 요약"
          hint="앱이 켜져 있으면 이 시각에 오늘 요약을 만듭니다. 월요일엔 지난주, 1일엔 지난달 요약도 만들고, 놓치면 다음에 켜질 때 만듭니다."
        >
          <SelectMenu
            className={`${INPUT_CLASS} w-32`}
            label="매일 자동 요약"
            value={s.auto_summary_at ?? ''}
            options={auto_summary_options(s.auto_summary_at)}
            onChange={(t) => save_summary({ auto_summary_at: t === '' ? null : t })}
          />
        </SettingRow>
      </Section>

      <Section title="앱">
        <SettingRow label="화면 크기" hint="100%가 기본 크기입니다. Ctrl++ / Ctrl+−로 조절하고 Ctrl+0으로 복원합니다.">
          <div className="flex items-center gap-2">
            <Button
              onClick={() => set_zoom(zoom - ZOOM_STEP)}
              disabled={zoom <= ZOOM_MIN}
              ariaLabel="화면 축소"
              className="w-8 justify-center px-0"
            >
              −
            </Button>
            <span className="w-12 text-center tabular-nums" data-zoom="">{`${zoom}%`}</span>
            <Button
              onClick={() => set_zoom(zoom + ZOOM_STEP)}
              disabled={zoom >= ZOOM_MAX}
              ariaLabel="화면 확대"
              className="w-8 justify-center px-0"
            >
              +
            </Button>
            <Button onClick={() => set_zoom(ZOOM_DEFAULT)} disabled={zoom === ZOOM_DEFAULT}>
              기본 크기
            </Button>
          </div>
        </SettingRow>
        <SettingRow label="로그인할 때 켜기" hint="트레이에 조용히 떠 있습니다.">
          <Toggle label="로그인할 때 켜기" on={login === true} disabled={login === null} onChange={set_login_item} />
        </SettingRow>
        <SettingRow
          label="사용 기록 보내기"
          hint={ANALYTICS_IN_BUILD ? ANALYTICS_HINT : NO_ANALYTICS_HINT}
        >
          {/* A build without a project key sends nothing whatever is stored:
              the switch says so, and the stored choice stays as it is. */}
          <Toggle
            label="사용 기록 보내기"
            on={ANALYTICS_IN_BUILD && s.analytics}
            disabled={busy || !ANALYTICS_IN_BUILD}
            onChange={(next) => {
              set_analytics(next);
              void run(CommandApi.saveAnalytics(next));
            }}
          />
        </SettingRow>
        <SettingRow label="데이터 폴더" hint="설정, 세션 기록과 보고서를 두는 폴더입니다.">
          <div className="flex min-w-0 items-center gap-2">
            <span className="truncate font-mono text-[12px]" title={v.data_dir} data-field="data-dir">
              {tilde_home(v.data_dir)}
            </span>
            <Button onClick={() => void CommandApi.reveal(v.data_dir).catch(() => undefined)}>열기</Button>
          </div>
        </SettingRow>
      </Section>

      <p className="mt-10 text-[11.5px] leading-relaxed text-faint">{PRIVACY_NOTE}</p>
    </div>
  );
}
