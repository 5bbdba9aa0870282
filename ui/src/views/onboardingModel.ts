// The first-run page's logic apart from React: the checklist texts, session
// detection (the hooks), launch at login and the finish.
import type { EnvironmentInfo, SettingsView } from '../bridge/types';
import { tilde_home } from '../lib/format';
import { create_store } from '../lib/store';

export interface ChecklistItem {
  found: boolean;
  text: string;
  note: string | null;
}

export function checklist(env: EnvironmentInfo): ChecklistItem[] {
  const claude = env.claude_bin !== null;
  const codex = env.codex_bin !== null;
  const agent_text =
    claude && codex
      ? '요약에 쓸 Claude Code와 Codex를 찾았습니다'
      : claude
        ? '요약에 쓸 Claude Code를 찾았습니다'
        : codex
          ? '요약에 쓸 Codex를 찾았습니다'
          : '요약에 쓸 Claude Code나 Codex를 찾지 못했습니다';
  const agent_path = env.claude_bin ?? env.codex_bin;
  const homes = env.codex_homes.length;
  return [
    env.claude_data
      ? { found: true, text: 'Claude Code 기록을 찾았습니다', note: null }
      : {
          found: false,
          text: 'Claude Code 기록이 아직 없습니다',
          note: 'Claude Code를 쓰기 시작하면 자동으로 잡힙니다.',
        },
    {
      found: claude || codex,
      text: agent_text,
      note:
        agent_path !== null
          ? tilde_home(agent_path)
          : '요약을 만들려면 Claude Code나 Codex 설치와 로그인이 필요합니다.',
    },
    // Codex's settings folder is made by its first run: a Codex installed
    // and never run has none yet, which is no Codex missing.
    homes > 0
      ? { found: true, text: `Codex 설정 폴더 ${homes}곳을 찾았습니다`, note: null }
      : codex
        ? {
            found: false,
            text: 'Codex 설정 폴더는 아직 없습니다',
            note: 'Codex를 한 번 실행하면 생기고, 그때부터 자동으로 잡힙니다.',
          }
        : { found: false, text: 'Codex는 찾지 못했습니다', note: 'Codex를 쓰지 않으면 넘어가도 됩니다.' },
  ];
}

export type HooksState = 'on' | 'busy' | 'off';

export interface OnboardingState {
  hooks: HooksState;
  hooks_error: string | null;
  autostart: boolean;
  finishing: boolean;
}

export interface OnboardingDeps {
  set_hooks: () => Promise<SettingsView>;
  finish_onboarding: () => Promise<null>;
  autostart_is_enabled: () => Promise<boolean>;
  autostart_enable: () => Promise<null>;
  autostart_disable: () => Promise<null>;
  track: (event: string, properties: Record<string, unknown>) => void;
  error_text: (e: unknown) => string;
  on_done: () => void;
}

export function create_onboarding(env: EnvironmentInfo, d: OnboardingDeps) {
  const store = create_store<OnboardingState>({
    hooks: env.hooks_installed ? 'on' : 'off',
    hooks_error: null,
    autostart: false,
    finishing: false,
  });
  const patch = (p: Partial<OnboardingState>) => store.set((s) => ({ ...s, ...p }));
  let alive = true;
  // The switch moves only when the change took; two changes never race.
  let autostart_busy = false;

  return {
    store,
    /** Reads the launch-at-login state once; off until it answers. */
    start() {
      d.autostart_is_enabled().then(
        (on) => {
          if (alive && !autostart_busy) patch({ autostart: Boolean(on) });
        },
        () => undefined,
      );
    },
    stop() {
      alive = false;
    },
    install_hooks() {
      if (store.get().hooks !== 'off') return;
      patch({ hooks: 'busy', hooks_error: null });
      d.set_hooks().then(
        () => {
          if (!alive) return;
          patch({ hooks: 'on' });
          d.track('hooks_installed', { agent: 'all', from: 'onboarding' });
        },
        (e: unknown) => {
          if (alive) patch({ hooks: 'off', hooks_error: d.error_text(e) });
        },
      );
    },
    set_autostart(next: boolean) {
      if (autostart_busy) return;
      autostart_busy = true;
      (next ? d.autostart_enable() : d.autostart_disable()).then(
        () => {
          autostart_busy = false;
          if (alive) patch({ autostart: next });
        },
        () => {
          autostart_busy = false;
        },
      );
    },
    finish() {
      if (store.get().finishing) return;
      patch({ finishing: true });
      const hooks = store.get().hooks === 'on';
      d.finish_onboarding().then(
        () => {
          d.track('onboarding_finished', { hooks });
          patch({ finishing: false });
          d.on_done();
        },
        () => {
          if (alive) patch({ finishing: false });
        },
      );
    },
  };
}
