import { describe, expect, it } from 'vitest';
import type { Settings, SettingsView } from '../../bridge/types';
import {
  AUTO_SUMMARY_TIMES,
  auto_summary_options,
  budget_value,
  codex_model_options,
  excluded_with,
  excluded_without,
  filter_budget_input,
  last_event_of,
  last_path_part,
  mirror_mode,
  mirror_status_line,
  mono_unless_hangul,
  overall_hook_state,
  progress_share,
  save_mirror_args,
  short_command,
  shown_tab,
  summary_settings,
} from './logic';

const SETTINGS: Settings = {
  provider: 'claude',
  model: 'sonnet',
  codex_model: null,
  auto_summary_at: null,
  onboarded: true,
  monthly_budget: null,
  show_cost: true,
  analytics: true,
  mirror_dir: null,
  obsidian_vault: null,
  mirror_daily: 'daily',
  mirror_weekly: 'weekly',
  mirror_monthly: 'monthly',
  notify: true,
  notify_open: 'kelto',
};

function view(settings: Partial<Settings>, mirror: Partial<SettingsView['mirror']> = {}): SettingsView {
  return {
    settings: { ...SETTINGS, ...settings },
    models: ['sonnet', 'opus', 'haiku'],
    excluded: [],
    agents: [],
    data_dir: '/d',
    hook_binary: '/d/bin/kelto-hook',
    hook_binary_present: true,
    statusline: 'off',
    statusline_had_original: false,
    statusline_show_line: true,
    mirror: {
      dir: settings.mirror_dir ?? null,
      vault: null,
      vault_missing: false,
      last_error: null,
      failed: 0,
      notes: 0,
      beside: 0,
      last_saved: null,
      samples: [],
      elsewhere: [],
      ...mirror,
    },
    statusline_projects: [],
  };
}

describe('tab choice', () => {
  it('takes the asked tab, else the remembered one, else agents', () => {
    expect(shown_tab(null, null)).toBe('agents');
    expect(shown_tab(undefined, 'general')).toBe('general');
    expect(shown_tab('notifications', 'general')).toBe('notifications');
    expect(shown_tab('nonsense', 'also-nonsense')).toBe('agents');
  });
});

describe('general tab', () => {
  it('offers the whole day by half hours, 00:00 to 23:30', () => {
    expect(AUTO_SUMMARY_TIMES).toHaveLength(48);
    expect(AUTO_SUMMARY_TIMES.slice(0, 3)).toEqual(['00:00', '00:30', '01:00']);
    expect(AUTO_SUMMARY_TIMES.slice(15, 18)).toEqual(['07:30', '08:00', '08:30']);
    expect(AUTO_SUMMARY_TIMES[47]).toBe('23:30');
    expect(new Set(AUTO_SUMMARY_TIMES).size).toBe(48);
  });

  it('offers a stored time that is not a half hour in its place, so the field keeps it', () => {
    const values = (stored: string | null) => auto_summary_options(stored).map((o) => o.value);
    expect(values(null)).toEqual(['', ...AUTO_SUMMARY_TIMES]);
    expect(values('09:00')).toEqual(['', ...AUTO_SUMMARY_TIMES]);
    const odd = values('07:05');
    expect(odd).toHaveLength(50);
    expect(odd.slice(15, 18)).toEqual(['07:00', '07:05', '07:30']);
    expect(values('23:45').at(-1)).toBe('23:45');
    expect(auto_summary_options('07:05')[0]).toEqual({ value: '', label: '꺼짐' });
  });

  it('keeps only digits and full stops in the budget, and reads what is not a number as no budget', () => {
    const cases: Array<[string, string, number | null]> = [
      ['$ 1,200.50', '1200.50', 1200.5],
      ['12', '12', 12],
      ['1.2.3', '1.2.3', null],
      ['', '', null],
      ['abc', '', null],
      ['.5', '.5', 0.5],
      ['5.', '5.', 5],
      ['.', '.', null],
      ['１２', '', null],
    ];
    for (const [typed, kept, sent] of cases) {
      expect(filter_budget_input(typed), typed).toBe(kept);
      expect(budget_value(filter_budget_input(typed)), typed).toBe(sent);
    }
  });

  it('adds a trimmed folder at the end and removes every copy of one', () => {
    expect(excluded_with(['/a'], '  ~/x  ')).toEqual(['/a', '~/x']);
    expect(excluded_with(['/a'], ' \t ')).toBeNull();
    expect(excluded_without(['/a', '/b', '/a'], '/a')).toEqual(['/b']);
  });

  it('sends the stored summary settings with the one change', () => {
    const s = { ...SETTINGS, provider: 'codex', codex_model: 'o3', auto_summary_at: '18:00' };
    expect(summary_settings(s, { auto_summary_at: null })).toEqual({
      provider: 'codex',
      model: 'sonnet',
      codex_model: 'o3',
      auto_summary_at: null,
    });
  });

  it('lists the Codex models after a default naming the first, and keeps a stored model the list lacks', () => {
    const models = [
      { slug: 'gpt-5', name: 'GPT-5' },
      { slug: 'o3', name: 'o3' },
    ];
    expect(codex_model_options(models, null)).toEqual([
      { value: '', label: '기본 (GPT-5)' },
      { value: 'gpt-5', label: 'GPT-5' },
      { value: 'o3', label: 'o3' },
    ]);
    expect(codex_model_options(models, 'o3')).toHaveLength(3);
    expect(codex_model_options(models, 'old-model').at(-1)).toEqual({ value: 'old-model', label: 'old-model' });
    // A failed or empty list: the default alone, plus the stored model.
    expect(codex_model_options([], null)).toEqual([{ value: '', label: '기본' }]);
    expect(codex_model_options([], 'o3')).toEqual([
      { value: '', label: '기본' },
      { value: 'o3', label: 'o3' },
    ]);
  });
});

describe('agents tab', () => {
  it('takes the first of error, partial, missing, installed among the files', () => {
    const t = (state: 'installed' | 'missing' | 'partial' | 'error') => ({ agent: 'claude', file: '/f', state, detail: null });
    const cases: Array<[Array<'installed' | 'missing' | 'partial' | 'error'>, string]> = [
      [[], 'missing'],
      [['installed'], 'installed'],
      [['installed', 'installed'], 'installed'],
      [['installed', 'missing'], 'missing'],
      [['missing', 'partial', 'installed'], 'partial'],
      [['installed', 'error'], 'error'],
      [['partial', 'error', 'missing'], 'error'],
    ];
    for (const [states, overall] of cases) expect(overall_hook_state({ targets: states.map(t) }), states.join()).toBe(overall);
  });

  it('knows no last event before an answer and none for an agent without one', () => {
    expect(last_event_of(null, 'claude')).toBeUndefined();
    expect(last_event_of([{ agent: 'codex', t: 5 }], 'claude')).toBeNull();
    expect(last_event_of([{ agent: 'codex', t: 5 }], 'codex')).toBe(5);
  });

  it('shortens a status-line command to its script, else to 32 characters', () => {
    const cases: Array<[string, string]> = [
      ['node /Users/u/bin/statusline.js --compact', 'statusline.js'],
      ['bash ~/.claude/line.sh', 'line.sh'],
      ['python3 /opt/tools/status_line-v2.py', 'status_line-v2.py'],
      ['npx tsx ./src/bar.ts', 'bar.ts'],
      ['node /x/y.cjs', 'y.cjs'],
      // .json is not a script, and the name must end at a word boundary.
      ['cat /x/settings.json', 'cat /x/settings.json'],
      ['ccstatusline --theme=dark --with-a-rather-long-tail', 'ccstatusline --theme=dark --with'],
      // Characters, not UTF-16 units: an emoji is one.
      ['가'.repeat(40), '가'.repeat(32)],
      ['😀'.repeat(40), '😀'.repeat(32)],
    ];
    for (const [command, short] of cases) expect(short_command(command), command).toBe(short);
  });
});

describe('integrations tab', () => {
  it('names the mirror mode from the folder and the vault', () => {
    expect(mirror_mode({ mirror_dir: null, obsidian_vault: 'v' })).toBeNull();
    expect(mirror_mode({ mirror_dir: '/n', obsidian_vault: null })).toBe('folder');
    expect(mirror_mode({ mirror_dir: '/v/kelto', obsidian_vault: 'v' })).toBe('vault');
  });

  it('says in one line how the mirror stands', () => {
    expect(mirror_status_line(view({}))).toBe('연결 안 됨');
    expect(mirror_status_line(view({ mirror_dir: '/u/Notes/' }))).toBe('폴더에 저장 · Notes');
    expect(
      mirror_status_line(view({ mirror_dir: '/u/V/kelto', obsidian_vault: 'v' }, { vault: { id: 'v', name: 'V', path: '/u/V' } })),
    ).toBe('연결됨 · V');
    expect(mirror_status_line(view({ mirror_dir: '/u/V/kelto', obsidian_vault: 'v' }, { vault_missing: true }))).toBe(
      '찾을 수 없음',
    );
    expect(mirror_status_line(view({ mirror_dir: '/u/V/kelto', obsidian_vault: 'v' }))).toBe('연결됨 · ');
  });

  it('sends the stored patterns and notification switch with the changes over them', () => {
    const v = view({ mirror_weekly: 'w', notify: false });
    expect(save_mirror_args(v, '/u/Vault/kelto', 'abc')).toEqual({
      dir: '/u/Vault/kelto',
      vault: 'abc',
      daily: 'daily',
      weekly: 'w',
      monthly: 'monthly',
      notify: false,
    });
    expect(save_mirror_args(v, null, null, { mirror_daily: 'd/x' }).daily).toBe('d/x');
  });

  it('takes the last non-empty part of a path', () => {
    expect(last_path_part('/u/Notes')).toBe('Notes');
    expect(last_path_part('/u/Notes//')).toBe('Notes');
    expect(last_path_part('/')).toBe('/');
    expect(last_path_part('')).toBe('');
  });

  it('keeps Hangul out of the monospace face', () => {
    expect(mono_unless_hangul('~/Notes/daily')).toBe('font-mono');
    expect(mono_unless_hangul('~/노트/daily')).toBe('');
    expect(mono_unless_hangul('ㄱ')).toBe('');
  });

  it('fills the progress bar by the share done, never past its ends', () => {
    expect(progress_share(0, 0)).toBe(0);
    expect(progress_share(5, 20)).toBe(0.25);
    expect(progress_share(30, 20)).toBe(1);
  });
});
