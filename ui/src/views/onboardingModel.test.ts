import { describe, expect, it, vi } from 'vitest';
import type { EnvironmentInfo, SettingsView } from '../bridge/types';
import { deferred, flush } from '../test/boardFixtures';
import { checklist, create_onboarding } from './onboardingModel';

const NOTHING: EnvironmentInfo = {
  claude_bin: null,
  codex_bin: null,
  claude_data: false,
  codex_homes: [],
  hooks_installed: false,
  onboarded: false,
};

describe('checklist', () => {
  it('with nothing installed: three hollow rows, each with its note', () => {
    expect(checklist(NOTHING)).toEqual([
      { found: false, text: 'Claude Code 기록이 아직 없습니다', note: 'Claude Code를 쓰기 시작하면 자동으로 잡힙니다.' },
      {
        found: false,
        text: '요약에 쓸 Claude Code나 Codex를 찾지 못했습니다',
        note: '요약을 만들려면 Claude Code나 Codex 설치와 로그인이 필요합니다.',
      },
      { found: false, text: 'Codex는 찾지 못했습니다', note: 'Codex를 쓰지 않으면 넘어가도 됩니다.' },
    ]);
  });

  it.each([
    ['both', '/home/dev/.local/bin/claude', '/usr/bin/codex', '요약에 쓸 Claude Code와 Codex를 찾았습니다', '~/.local/bin/claude'],
    ['Claude Code only', '/root/bin/claude', null, '요약에 쓸 Claude Code를 찾았습니다', '~/bin/claude'],
    ['Codex only', null, '/usr/bin/codex', '요약에 쓸 Codex를 찾았습니다', '/usr/bin/codex'],
  ])('agent command line found: %s', (_, claude_bin, codex_bin, text, note) => {
    expect(checklist({ ...NOTHING, claude_bin, codex_bin })[1]).toEqual({ found: true, text, note });
  });

  it('Codex installed and never run: its settings folder is what is missing, not Codex', () => {
    const rows = checklist({ ...NOTHING, claude_bin: '/home/dev/.nvm/versions/node/v22.12.0/bin/claude', codex_bin: '/home/dev/.nvm/versions/node/v22.12.0/bin/codex' });
    expect(rows[1]).toEqual({ found: true, text: '요약에 쓸 Claude Code와 Codex를 찾았습니다', note: '~/.nvm/versions/node/v22.12.0/bin/claude' });
    expect(rows[2]).toEqual({
      found: false,
      text: 'Codex 설정 폴더는 아직 없습니다',
      note: 'Codex를 한 번 실행하면 생기고, 그때부터 자동으로 잡힙니다.',
    });
  });

  it('counts the Codex homes and finds the Claude Code data', () => {
    const rows = checklist({ ...NOTHING, claude_data: true, codex_homes: ['/a/.codex', '/b/.codex'] });
    expect(rows[0]).toEqual({ found: true, text: 'Claude Code 기록을 찾았습니다', note: null });
    expect(rows[2]).toEqual({ found: true, text: 'Codex 설정 폴더 2곳을 찾았습니다', note: null });
  });
});

function flow(env: EnvironmentInfo = NOTHING, over: Partial<Parameters<typeof create_onboarding>[1]> = {}) {
  const hooks = deferred<SettingsView>();
  const d = {
    set_hooks: vi.fn(() => hooks.promise),
    finish_onboarding: vi.fn(() => Promise.resolve(null)),
    autostart_is_enabled: vi.fn(() => Promise.resolve(false)),
    autostart_enable: vi.fn(() => Promise.resolve(null)),
    autostart_disable: vi.fn(() => Promise.resolve(null)),
    track: vi.fn(),
    error_text: (e: unknown) => String(e),
    on_done: vi.fn(),
    ...over,
  };
  const f = create_onboarding(env, d);
  return { f, d, hooks };
}

describe('onboarding flow', () => {
  it('pressing 켜기 twice quickly installs the hooks once, for every agent', async () => {
    const { f, d, hooks } = flow();
    f.install_hooks();
    f.install_hooks();
    expect(f.store.get().hooks).toBe('busy');
    expect(d.set_hooks).toHaveBeenCalledTimes(1);
    hooks.resolve({} as SettingsView);
    await flush();
    expect(f.store.get().hooks).toBe('on');
    expect(d.track).toHaveBeenCalledWith('hooks_installed', { agent: 'all', from: 'onboarding' });
    f.install_hooks();
    expect(d.set_hooks).toHaveBeenCalledTimes(1);
  });

  it('a failed install shows its text and can be tried again, which clears the text', async () => {
    const { f, d, hooks } = flow();
    f.install_hooks();
    hooks.reject('설정 파일을 읽지 못했습니다: /home/dev/.claude/settings.json');
    await flush();
    expect(f.store.get()).toMatchObject({
      hooks: 'off',
      hooks_error: '설정 파일을 읽지 못했습니다: /home/dev/.claude/settings.json',
    });
    f.install_hooks();
    expect(f.store.get().hooks_error).toBeNull();
    expect(d.set_hooks).toHaveBeenCalledTimes(2);
    expect(d.track).not.toHaveBeenCalled();
  });

  it('starts on when the hooks are already there', () => {
    expect(flow({ ...NOTHING, hooks_installed: true }).f.store.get().hooks).toBe('on');
  });

  it('launch at login starts from the system and moves only when the change took', async () => {
    const fail = vi.fn(() => Promise.reject('no'));
    const { f, d } = flow(NOTHING, { autostart_is_enabled: vi.fn(() => Promise.resolve(true)), autostart_disable: fail });
    expect(f.store.get().autostart).toBe(false);
    f.start();
    await flush();
    expect(f.store.get().autostart).toBe(true);
    f.set_autostart(false);
    await flush();
    expect(fail).toHaveBeenCalledTimes(1);
    expect(f.store.get().autostart).toBe(true);
    expect(d.autostart_enable).not.toHaveBeenCalled();
  });

  it('a failed read of launch at login leaves the switch off, and turning it on works', async () => {
    const { f, d } = flow(NOTHING, { autostart_is_enabled: vi.fn(() => Promise.reject('x')) });
    f.start();
    await flush();
    expect(f.store.get().autostart).toBe(false);
    f.set_autostart(true);
    await flush();
    expect(d.autostart_enable).toHaveBeenCalledTimes(1);
    expect(f.store.get().autostart).toBe(true);
  });

  it('시작하기 finishes with the hooks state, also when detection stays off; a failure leaves the page', async () => {
    const { f, d } = flow();
    f.finish();
    await flush();
    expect(d.finish_onboarding).toHaveBeenCalledTimes(1);
    expect(d.track).toHaveBeenCalledWith('onboarding_finished', { hooks: false });
    expect(d.on_done).toHaveBeenCalledTimes(1);

    const failing = flow({ ...NOTHING, hooks_installed: true }, { finish_onboarding: vi.fn(() => Promise.reject('x')) });
    failing.f.finish();
    await flush();
    expect(failing.d.on_done).not.toHaveBeenCalled();
    expect(failing.d.track).not.toHaveBeenCalled();
    expect(failing.f.store.get().finishing).toBe(false);
  });
});
