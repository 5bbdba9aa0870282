// The integrations tab: the Markdown mirror into an Obsidian vault or a plain
// folder, its notes rewritten with progress, and the way back out.
import { useEffect, useRef, useState } from 'react';
import type { ReactNode } from 'react';
import { CommandApi } from '../../bridge/commands';
import { listen, pick_folder } from '../../bridge/native';
import { error_text } from '../../bridge/transport';
import type { CodexHooksUntrusted, MirrorProgressEvent, ObsidianVault, SettingsView } from '../../bridge/types';
import { Button, Disclosure } from '../../components/common';
import { use_confirmation, use_focus_kept } from '../../lib/focusFollows';
import { format_relative_time, tilde_home } from '../../lib/format';
import { Dot, INPUT_CLASS, SettingRow } from './settingParts';
import type { TabProps } from './settingParts';
import { last_path_part, mirror_mode, mirror_status_line, mono_unless_hangul, progress_share, save_mirror_args } from './logic';
import type { MirrorPatterns } from './logic';

const REWRITE_NOTE =
  '이 폴더의 노트는 요약을 만들 때마다 kelto가 다시 씁니다. 메모는 다른 노트에 쓰고 이 노트를 링크해 주세요. 이 컴퓨터 밖으로는 아무것도 보내지 않습니다.';

/** save_mirror with the view's patterns and notification switch, `changes` over them. */
export function save_mirror_with(v: SettingsView, dir: string | null, vault: string | null, changes: MirrorPatterns = {}) {
  const a = save_mirror_args(v, dir, vault, changes);
  return CommandApi.saveMirror(a.dir, a.vault, a.daily, a.weekly, a.monthly, a.notify);
}

/** The last mirror-progress payload, only while a change is pending. */
export function use_mirror_progress(busy: boolean): MirrorProgressEvent | null {
  const [last, set_last] = useState<MirrorProgressEvent | null>(null);
  useEffect(() => {
    let off: (() => void) | null = null;
    let alive = true;
    void listen<MirrorProgressEvent>('mirror-progress', (e) => set_last(e.payload)).then((f) => {
      if (alive) off = f;
      else f();
    });
    return () => {
      alive = false;
      off?.();
    };
  }, []);
  useEffect(() => {
    if (!busy) set_last(null);
  }, [busy]);
  return busy ? last : null;
}

export function IntegrationsTab(props: TabProps) {
  const { v } = props;
  const on = mirror_mode(v.settings) !== null && !v.mirror.vault_missing;
  const pane = useRef<HTMLDivElement | null>(null);
  use_focus_kept(pane);
  return (
    <>
      <CodexTrustNotice v={v} />
      <div className="mt-10 grid grid-cols-1 gap-8 lg:grid-cols-[14rem_minmax(0,1fr)]" data-tab-body="integrations">
        <div>
          <button
            type="button"
            aria-current="true"
            className="flex w-full items-start gap-2.5 rounded-md bg-fg/[0.07] px-2.5 py-2 text-left"
          >
            <span className="mt-[7px]">
              <Dot on={on} />
            </span>
            <span className="min-w-0">
              <span className="block text-fg">Obsidian</span>
              <span className="block truncate text-[11.5px] text-faint" data-mirror-status="">
                {mirror_status_line(v)}
              </span>
            </span>
          </button>
        </div>
        {/* "정말 끊기" gives way to the chooser: the focus goes to its
            first control rather than to the page. */}
        <div ref={pane} className="min-w-0">
          <MirrorPane {...props} />
          {(v.settings_stranded ?? []).map((path) => (
            <p key={path} className="mt-3 text-[11.5px] text-muted" data-settings-stranded="">
              에이전트 설정 파일을 바꾸던 중 저장된 내용이 임시 파일{' '}
              <span className={mono_unless_hangul(path)}>{tilde_home(path)}</span>에 남아 있습니다. 지우지 않았으니 열어
              보고 옮기거나 지워 주세요.
            </p>
          ))}
        </div>
      </div>
    </>
  );
}

/**
 * Codex's trust of kelto's hooks as Codex holds it now. The user trusts them in
 * a Codex screen, outside kelto: the state is read again whenever the tab is
 * shown and whenever the window gets the focus back, and with every answer of
 * a change.
 */
export function use_codex_trust(v: SettingsView): CodexHooksUntrusted[] {
  const [homes, set_homes] = useState<CodexHooksUntrusted[]>(v.codex_hooks_untrusted ?? []);
  useEffect(() => set_homes(v.codex_hooks_untrusted ?? []), [v]);
  useEffect(() => {
    let alive = true;
    let asked = 0;
    const read = () => {
      const seq = ++asked;
      CommandApi.settings().then(
        (fresh) => {
          if (alive && seq === asked) set_homes(fresh.codex_hooks_untrusted ?? []);
        },
        () => {},  // the notice keeps what it showed
      );
    };
    const on_visible = () => {
      if (document.visibilityState === 'visible') read();
    };
    read();
    window.addEventListener('focus', read);
    document.addEventListener('visibilitychange', on_visible);
    return () => {
      alive = false;
      window.removeEventListener('focus', read);
      document.removeEventListener('visibilitychange', on_visible);
    };
  }, []);
  return homes;
}

/**
 * What the board does without each of kelto's Codex hooks: Codex's own
 * rollout tells the end of a turn, an approved command run, a command put to
 * the user and an interruption; its thread lock tells a session's end. The
 * rest only the hook tells.
 */
const SWITCHED_OFF_EFFECT: Record<string, string> = {
  SessionStart: '세션은 첫 요청을 보낸 뒤부터 보드에 나타납니다.',
  UserPromptSubmit: '새 요청으로 턴이 시작된 것을 알 수 없어, 명령을 실행하기 전까지는 "작업 중"으로 보이지 않습니다.',
  PreToolUse: '보드는 다른 훅과 Codex의 기록 파일로 같은 것을 알 수 있어 달라지지 않습니다.',
  PermissionRequest:
    '샌드박스 밖에서 명령을 실행하려는 허락 요청은 Codex의 기록 파일에서 읽습니다. 그 밖의 허락 요청(파일 수정 등)은 "작업 중"으로 보이고 기다리는 세션 수에 세지 않으며, 이 세션 동안 묻지 않기로 한 명령도 실행되는 동안 "허락 필요"로 보입니다.',
  PostToolUse: '허락한 명령이 실행된 것은 Codex의 기록 파일에서 읽어 보드는 달라지지 않습니다.',
  Stop: '턴이 끝난 것은 Codex의 기록 파일에서 읽어 보드는 달라지지 않습니다.',
  SessionEnd: '세션이 끝난 것은 Codex가 세션을 닫을 때 알 수 있어 보드는 달라지지 않습니다.',
  SubagentStart: '하위 에이전트가 보드에 나타나지 않습니다.',
  SubagentStop: '하위 에이전트가 끝난 것이 보드에 나타나지 않습니다.',
};

/** The switched-off events of every home, each once, in the order named. */
function switched_off_events(homes: { switched_off?: string[] }[]): string[] {
  const out: string[] = [];
  for (const h of homes) for (const e of h.switched_off ?? []) if (!out.includes(e)) out.push(e);
  return out;
}

/**
 * kelto's Codex hooks that Codex does not run: not trusted yet (`t` in /hooks),
 * or trusted and switched off (space or Enter there switches them on).
 */
function CodexTrustNotice({ v }: { v: SettingsView }) {
  const homes = use_codex_trust(v);
  const untrusted = homes.filter((h) => h.events.length > 0);
  const off = homes.filter((h) => (h.switched_off ?? []).length > 0);
  if (untrusted.length === 0 && off.length === 0) return null;
  return (
    <div className="mt-8 rounded-md border border-line bg-surface px-4 py-3" role="status" data-codex-untrusted="">
      {untrusted.length > 0 && (
        <div data-codex-trust="untrusted">
          <p className="font-medium text-fg">Codex가 아직 kelto 훅을 승인하지 않았습니다</p>
          <p className="mt-1 text-muted">
            훅은 설치되어 있지만 Codex는 승인한 훅만 실행합니다. Codex 화면에서 /hooks를 열고 아래 훅을 골라 t를 눌러
            승인해 주세요. 승인하기 전에는 이 훅이 보내는 세션 소식이 kelto에 오지 않습니다.
          </p>
          {untrusted.map((h) => (
            <p key={h.file} className="mt-1.5 text-[11.5px] text-faint" data-codex-untrusted-file={h.file}>
              <span className="font-mono">{tilde_home(h.file)}</span>: {h.events.join(', ')}
            </p>
          ))}
        </div>
      )}
      {off.length > 0 && (
        <div data-codex-trust="switched-off" className={untrusted.length > 0 ? 'mt-4' : undefined}>
          <p className="font-medium text-fg">Codex에서 kelto 훅이 꺼져 있습니다</p>
          <p className="mt-1 text-muted">
            승인은 되어 있지만 Codex의 /hooks에서 꺼 둔 훅은 실행되지 않습니다. Codex 화면에서 /hooks를 열고 아래 훅을
            골라 스페이스나 Enter를 눌러 다시 켜 주세요. 켜기 전까지 보드는 이렇습니다.
          </p>
          {off.map((h) => (
            <p key={h.file} className="mt-1.5 text-[11.5px] text-faint" data-codex-switched-off-file={h.file}>
              <span className="font-mono">{tilde_home(h.file)}</span>: {(h.switched_off ?? []).join(', ')}
            </p>
          ))}
          <ul className="mt-2 space-y-1 text-muted">
            {switched_off_events(off).map((event) => (
              <li key={event} data-codex-switched-off-event={event}>
                <span className="font-mono">{event}</span>: {SWITCHED_OFF_EFFECT[event] ?? '이 훅이 알리는 것은 보드에 나타나지 않습니다.'}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

function MirrorPane({ v, busy, run, onError }: TabProps) {
  const [repicking, set_repicking] = useState(false);
  const [just_connected, set_just_connected] = useState(false);
  const progress = use_mirror_progress(busy);
  const mode = mirror_mode(v.settings);

  const connect = (dir: string, vault: string | null) => {
    set_just_connected(true);
    set_repicking(false);
    void run(save_mirror_with(v, dir, vault));
  };
  const pick = () => {
    // The picker opens at the folder in use; without one, at the home folder.
    const start = v.settings.mirror_dir;
    pick_folder({ title: '노트를 저장할 폴더', ...(start ? { defaultPath: start } : {}) }).then(
      (dir) => {
        if (typeof dir === 'string' && dir !== '') connect(dir, null);
      },
      (e: unknown) => onError(error_text(e)),
    );
  };

  if (mode === null || (mode === 'vault' && v.mirror.vault_missing) || repicking) {
    return (
      <div data-mirror="chooser">
        <h2 className="text-[15px] font-medium">Obsidian</h2>
        <p className="mt-2 text-muted">일간·주간·월간 요약을 볼트 안 kelto 폴더에 마크다운 노트로 저장합니다.</p>
        {mode === 'vault' && v.mirror.vault_missing && !repicking && (
          <p className="mt-2 text-muted" data-vault-missing="">
            볼트를 찾을 수 없습니다. 옮겼거나 이름을 바꿨다면 다시 골라 주세요.
          </p>
        )}
        <VaultChooser
          busy={busy}
          onConnect={(vault) => connect(`${vault.path}/kelto`, vault.id)}
          onFolder={pick}
          onCancel={repicking ? () => set_repicking(false) : undefined}
        />
        {progress && progress.total > 0 && <MirrorProgress done={progress.done} total={progress.total} />}
      </div>
    );
  }

  const common = { v, busy, run, onError, justConnected: just_connected, progress, onRepick: () => set_repicking(true) };
  if (mode === 'folder') {
    return (
      <MirrorConnected
        {...common}
        title="Obsidian"
        place={`폴더 ${last_path_part(v.settings.mirror_dir!)}`}
        open={{ label: '파일 관리자에서 열기', run: CommandApi.openMirrorDir }}
        note="볼트가 아닌 폴더에 저장하고 있습니다. 볼트로 바꾸려면 다시 고르기를 누릅니다."
      />
    );
  }
  return (
    <MirrorConnected
      {...common}
      title="Obsidian"
      place={v.mirror.vault?.name ?? ''}
      open={{ label: 'Obsidian에서 열기', run: CommandApi.openVault }}
    >
      <p className="mt-3 text-[12px] text-muted">알림과 알림을 눌렀을 때 열 위치는 설정 › 알림에서 관리합니다.</p>
    </MirrorConnected>
  );
}

function VaultChooser({
  busy,
  onConnect,
  onFolder,
  onCancel,
}: {
  busy: boolean;
  onConnect: (vault: ObsidianVault) => void;
  onFolder: () => void;
  onCancel?: () => void;
}) {
  const [vaults, set_vaults] = useState<ObsidianVault[] | null>(null);
  const [note, set_note] = useState<string | null>(null);
  const [chosen, set_chosen] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    CommandApi.mirrorVaults().then(
      (list) => {
        if (!alive) return;
        const found = Array.isArray(list.vaults) ? list.vaults : [];
        set_vaults(found);
        set_note(list.note ?? null);
        if (found.length === 1) set_chosen(found[0].id);
      },
      (e: unknown) => alive && set_note(error_text(e)),
    );
    return () => {
      alive = false;
    };
  }, []);

  const selected = vaults?.find((x) => x.id === chosen) ?? null;
  return (
    <div className="mt-4" data-vault-chooser="">
      {vaults === null && note === null && <p className="text-muted">볼트를 찾는 중…</p>}
      {vaults && vaults.length > 0 && (
        <div role="radiogroup" aria-label="Obsidian 볼트" className="flex flex-col gap-1">
          {vaults.map((vault) => {
            const on = vault.id === chosen;
            const shown = tilde_home(vault.path);
            return (
              <button
                key={vault.id}
                type="button"
                role="radio"
                aria-checked={on}
                data-vault={vault.id}
                onClick={() => set_chosen(vault.id)}
                className={`flex items-start gap-2.5 rounded-md border px-3 py-2 text-left ${
                  on ? 'border-muted' : 'border-line hover:border-muted'
                }`}
              >
                <span className="mt-[7px]">
                  <Dot on={on} />
                </span>
                <span className="min-w-0">
                  <span className="block">{vault.name}</span>
                  <span className={`block truncate text-[11.5px] text-faint ${mono_unless_hangul(shown)}`} title={vault.path}>
                    {shown}
                  </span>
                </span>
              </button>
            );
          })}
        </div>
      )}
      {note !== null && (
        <p className="mt-2 text-muted" data-vault-note="">
          {note}
        </p>
      )}
      <div className="mt-3 flex items-center gap-2">
        <Button primary disabled={busy || !selected} onClick={() => selected && onConnect(selected)}>
          연결
        </Button>
        {onCancel && <Button onClick={onCancel}>취소</Button>}
        <button
          type="button"
          disabled={busy}
          onClick={onFolder}
          className="ml-1 text-[12.5px] text-muted underline-offset-2 hover:text-fg hover:underline disabled:opacity-50"
        >
          볼트 대신 폴더에 저장
        </button>
      </div>
      {selected && (
        <p className="mt-2 text-[11.5px] text-faint" data-vault-target="">
          <span className={mono_unless_hangul(selected.path)}>{`${tilde_home(selected.path)}/kelto`}</span> 아래에 저장합니다.
        </p>
      )}
    </div>
  );
}

function MirrorConnected({
  v,
  busy,
  run,
  onError,
  title,
  place,
  justConnected,
  progress,
  open,
  onRepick,
  note,
  children,
}: TabProps & {
  title: string;
  place: string;
  justConnected: boolean;
  progress: MirrorProgressEvent | null;
  open: { label: string; run: () => Promise<unknown> };
  onRepick: () => void;
  note?: string;
  children?: ReactNode;
}) {
  const { asking: confirm_disconnect, set_asking: set_confirm_disconnect, box: disconnect_box } = use_confirmation();
  const m = v.mirror;
  const s = v.settings;
  const dir = s.mirror_dir ?? '';
  const status = [place, `노트 ${m.notes}개`];
  if (m.last_saved !== null) status.push(`${format_relative_time(Date.now(), m.last_saved)} 저장`);
  const patterns: Array<{ key: 'mirror_daily' | 'mirror_weekly' | 'mirror_monthly'; label: string }> = [
    { key: 'mirror_daily', label: '일간' },
    { key: 'mirror_weekly', label: '주간' },
    { key: 'mirror_monthly', label: '월간' },
  ];
  const unusable = busy || m.vault_missing;

  return (
    <div data-mirror="connected">
      <h2 className="text-[15px] font-medium">{title}</h2>
      <div className="mt-2 flex items-center gap-2" data-mirror-line="">
        <Dot on={!m.vault_missing} />
        <span>{status.join(' · ')}</span>
      </div>
      {note && <p className="mt-1 text-[11.5px] text-faint">{note}</p>}
      {progress && progress.total > 0 ? (
        <MirrorProgress done={progress.done} total={progress.total} />
      ) : (
        justConnected &&
        m.notes > 0 && <p className="mt-2 text-muted" data-made-notes="">{`저장된 요약으로 노트 ${m.notes}개를 만들었습니다.`}</p>
      )}
      {m.elsewhere.map((e) => {
        const shown = tilde_home(e.dir);
        return (
          <p key={e.dir} className="mt-1 text-[11.5px] text-faint" data-elsewhere="">
            이전 폴더 <span className={mono_unless_hangul(shown)}>{shown}</span>
            {`에 노트 ${e.notes}개가 남아 있습니다. 지우거나 옮기지 않았습니다.`}
          </p>
        );
      })}
      {(m.left_behind ?? 0) > 0 && (
        <p className="mt-1 text-[11.5px] text-faint" data-left-behind="">
          {`바꾸기 전 폴더 구조로 저장한 노트 ${m.left_behind}개가 그대로 남아 있습니다. 더는 고치지 않으며, 지우거나 옮기지 않았습니다.`}
        </p>
      )}
      {m.beside > 0 && (
        <p className="mt-1 text-[11.5px] text-faint" data-beside="">
          {`노트 ${m.beside}개는 같은 이름의 파일이 이미 있어 이름 뒤에 (kelto)를 붙여 저장했습니다. 원래 파일은 그대로 두었습니다.`}
        </p>
      )}
      {(m.stranded ?? []).map((path) => (
        <p key={path} className="mt-1 text-[11.5px] text-muted" data-stranded="">
          노트를 바꾸던 중 저장된 내용이 임시 파일 <span className={mono_unless_hangul(path)}>{path}</span>
          에 남아 있습니다. 지우지 않았으니 열어 보고 옮기거나 지워 주세요.
        </p>
      ))}
      <SettingRow label="폴더">
        <div className={`truncate ${mono_unless_hangul(dir)} text-[12px]`} title={dir} data-mirror-dir="">
          {tilde_home(dir)}
        </div>
      </SettingRow>
      <SettingRow label="저장 위치" hint="오늘 기준으로 이렇게 저장됩니다.">
        <div data-samples="">
          {m.samples.map((sample) => (
            <div key={sample} className={`truncate text-[12px] ${mono_unless_hangul(sample)}`} title={sample}>
              {sample}
            </div>
          ))}
        </div>
        <div className="mt-2">
          <Disclosure label="폴더 구조 바꾸기">
            <div className="flex flex-col gap-2">
              {patterns.map((p) => (
                <PatternInput
                  key={`${p.key}:${s[p.key]}`}
                  label={p.label}
                  stored={s[p.key]}
                  disabled={busy}
                  onSave={(text) => run(save_mirror_with(v, s.mirror_dir, s.obsidian_vault, { [p.key]: text }))}
                />
              ))}
            </div>
          </Disclosure>
        </div>
      </SettingRow>
      {children}
      <div className="mt-4 flex flex-wrap gap-2">
        <Button disabled={unusable} onClick={() => open.run().catch((e: unknown) => onError(error_text(e)))}>
          {open.label}
        </Button>
        <Button disabled={unusable} onClick={() => void run(CommandApi.resaveMirror())}>
          지금 다시 저장
        </Button>
        <Button disabled={busy} onClick={onRepick}>
          다시 고르기
        </Button>
      </div>
      {m.last_error !== null && (
        <p className="mt-3 text-muted" data-mirror-error="">{`마지막 저장 실패: ${m.last_error}`}</p>
      )}
      {m.failed > 1 && (
        <p className="mt-1 text-muted" data-mirror-failed="">{`노트 ${m.failed}개를 쓰지 못했습니다. 고친 뒤 지금 다시 저장을 눌러 주세요.`}</p>
      )}
      {s.auto_summary_at === null && (
        <p className="mt-3 text-muted">자동 요약을 켜야 매일 쌓입니다. 설정 › 요약에서 켭니다.</p>
      )}
      <p className="mt-3 text-[11.5px] text-faint">{REWRITE_NOTE}</p>
      <div ref={disconnect_box} className="mt-4 border-t border-line-soft pt-3">
        {confirm_disconnect ? (
          <div className="flex items-center gap-2">
            <Button disabled={busy} onClick={() => void run(save_mirror_with(v, null, null))}>
              정말 끊기
            </Button>
            <Button onClick={() => set_confirm_disconnect(false)}>취소</Button>
            <span className="text-[11.5px] text-faint">저장된 노트는 지우지 않습니다.</span>
          </div>
        ) : (
          <button
            type="button"
            disabled={busy}
            onClick={() => set_confirm_disconnect(true)}
            className="text-[12px] text-faint hover:text-fg disabled:opacity-50"
          >
            연결 끊기
          </button>
        )}
      </div>
    </div>
  );
}

/** One folder pattern: saved when the field loses focus with a changed, trimmed text. */
function PatternInput({
  label,
  stored,
  disabled,
  onSave,
}: {
  label: string;
  stored: string;
  disabled: boolean;
  onSave: (text: string) => Promise<void>;
}) {
  const [text, set_text] = useState(stored);
  // A refused value does not stay in the field as if it were in use: once
  // the save has ended the field shows what is stored (a saved value
  // remounts the field with it).
  const latest = useRef(stored);
  latest.current = stored;
  return (
    <label className="flex items-center gap-3">
      <span className="w-8 text-muted">{label}</span>
      <input
        className={`${INPUT_CLASS} w-[12rem] ${mono_unless_hangul(text)}`}
        value={text}
        placeholder="비우면 바로 아래"
        disabled={disabled}
        aria-label={label}
        data-pattern={label}
        onChange={(e) => set_text(e.target.value)}
        onBlur={() => {
          const next = text.trim();
          if (next !== stored) void onSave(next).then(() => set_text(latest.current));
        }}
      />
    </label>
  );
}

export function MirrorProgress({ done, total }: { done: number; total: number }) {
  return (
    <div role="status" aria-live="polite" className="mt-3" data-mirror-progress="">
      <div className="text-[12px] text-muted">
        요약을 노트로 저장하는 중 <span className="tabular-nums">{`${done}/${total}`}</span>
      </div>
      <div className="mt-1.5 h-[0.125rem] w-[14rem] bg-fg/10">
        <div
          className="h-full bg-accent transition-[width] duration-300 motion-reduce:transition-none"
          style={{ width: `${progress_share(done, total) * 100}%` }}
        />
      </div>
    </div>
  );
}
