// The report page's actions: make or remake the summary (button and
// Ctrl+Shift+R) and export it as PDF or Markdown.
import { useContext, useEffect, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import { error_text } from '../../bridge/transport';
import type { ReportKind } from '../../bridge/types';
import { Button, Spinner } from '../../components/common';
import { Icon } from '../../components/Icon';
import { use_focus_follows } from '../../lib/focusFollows';
import { EnvironmentContext, use_elapsed_seconds } from '../../lib/hooks';
import { show_toast } from '../../stores/toasts';
import { next_frame, print_prep } from './printPrep';

/** The key hint of the report action. */
export const REPORT_SHORTCUT = 'Ctrl+Shift+R';

export const NO_AGENT_TEXT =
  'Claude Code(claude)도 Codex(codex)도 찾지 못해 요약을 만들 수 없습니다. 둘 중 하나를 설치하고 한 번 로그인해 주세요.';

// The key hint stands back from the button's label by its colour, not by
// a share of it: a hint at 60 % of a muted label fell under 3:1.
function Kbd({ children, onAccent = false }: { children: string; onAccent?: boolean }) {
  return <kbd className={`ml-1 font-mono text-[10.5px] ${onAccent ? 'text-on-accent/80' : 'text-faint'}`}>{children}</kbd>;
}

export function GenerateButton({
  has,
  busy,
  onGenerate,
  label,
}: {
  has: boolean;
  busy: number | null;
  onGenerate: (refresh: boolean) => void;
  label: string;
}) {
  const env = useContext(EnvironmentContext);
  const seconds = use_elapsed_seconds(busy);
  const shown = env && !env.claude_bin && !env.codex_bin ? 'no-agent' : busy !== null ? 'busy' : has ? 'refresh' : 'make';
  // The button pressed gives way to the job's line, and that line to
  // "다시 만들기" when the job ends: the focus goes along each time.
  const box = useRef<HTMLSpanElement | null>(null);
  use_focus_follows(box, shown);
  let content;
  if (shown === 'no-agent') {
    content = (
      <span className="text-[12.5px] text-muted" title={NO_AGENT_TEXT} data-generate="no-agent">
        요약을 쓸 에이전트를 찾지 못했습니다
      </span>
    );
  } else if (shown === 'busy') {
    content = (
      <span tabIndex={-1} className="print-hidden flex items-center gap-1.5 text-[12.5px] text-muted" data-generate="busy">
        <Spinner size={10} />
        {`요약 만드는 중 · ${seconds}초`}
      </span>
    );
  } else if (shown === 'refresh') {
    content = (
      <span className="print-hidden" data-generate="refresh">
        <Button onClick={() => onGenerate(true)} tooltip={REPORT_SHORTCUT}>
          <Icon name="refresh" size={13} /> 다시 만들기
          <Kbd>{REPORT_SHORTCUT}</Kbd>
        </Button>
      </span>
    );
  } else {
    content = (
      <span className="print-hidden" data-generate="make">
        <Button onClick={() => onGenerate(false)} primary tooltip={REPORT_SHORTCUT}>
          {label}
          <Kbd onAccent>{REPORT_SHORTCUT}</Kbd>
        </Button>
      </span>
    );
  }
  return (
    <span ref={box} className="contents">
      {content}
    </span>
  );
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  preventDefault(): void;
}

/** Ctrl+R is swallowed while a report page is shown; Ctrl+Shift+R runs the action. */
export function report_key(e: KeyLike, action: () => void): void {
  if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'r') return;
  e.preventDefault();
  if (e.shiftKey) action();
}

export function use_report_shortcut(enabled: boolean, action: () => void): void {
  const latest = useRef(action);
  latest.current = action;
  useEffect(() => {
    if (!enabled) return;
    const on_key = (e: KeyboardEvent) => report_key(e, () => latest.current());
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, [enabled]);
}

export function last_path_part(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 1];
}

/** The export steps, apart from the menu, so tests can drive them. */
export async function run_export(
  format: 'pdf' | 'md',
  kind: ReportKind,
  date: string,
  deps: {
    api: Pick<typeof CommandApi, 'exportPdf' | 'exportMarkdown' | 'reveal'>;
    toast: typeof show_toast;
    prep: Pick<typeof print_prep, 'run'>;
    root: () => ParentNode | null;
    frame: () => Promise<void>;
  },
): Promise<void> {
  await deps.frame();
  const opened: HTMLDetailsElement[] = [];
  try {
    if (format === 'pdf') {
      for (const d of Array.from(deps.root()?.querySelectorAll('details') ?? [])) {
        const el = d as HTMLDetailsElement;
        if (!el.open) {
          el.open = true;
          opened.push(el);
        }
      }
      await deps.prep.run(true);
    }
    const path = format === 'pdf' ? await deps.api.exportPdf(kind, date) : await deps.api.exportMarkdown(kind, date);
    deps.toast({
      text: `다운로드 폴더에 ${last_path_part(path)} 저장했습니다.`,
      action: { label: '파일 관리자에서 보기', run: () => void deps.api.reveal(path).catch(() => undefined) },
    });
  } catch (e) {
    deps.toast({ text: `내보내지 못했습니다: ${error_text(e)}` });
  } finally {
    for (const el of opened) el.open = false;
    if (format === 'pdf') void deps.prep.run(false);
  }
}

export function ExportMenu({ kind, date, disabled }: { kind: ReportKind; date: string; disabled: boolean }) {
  const [open, set_open] = useState(false);
  const [running, set_running] = useState<'pdf' | 'md' | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const on_down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) set_open(false);
    };
    const on_key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') set_open(false);
    };
    window.addEventListener('mousedown', on_down);
    window.addEventListener('keydown', on_key);
    return () => {
      window.removeEventListener('mousedown', on_down);
      window.removeEventListener('keydown', on_key);
    };
  }, [open]);

  const choose = (format: 'pdf' | 'md') => {
    set_open(false);
    set_running(format);
    void run_export(format, kind, date, {
      api: CommandApi,
      toast: show_toast,
      prep: print_prep,
      root: () => document.querySelector('main'),
      frame: next_frame,
    }).finally(() => set_running(null));
  };

  return (
    <div ref={box} className="print-hidden relative" data-export="">
      <button
        type="button"
        aria-label="내보내기"
        aria-haspopup="menu"
        aria-expanded={open}
        title={disabled ? '요약을 만든 뒤에 내보낼 수 있습니다' : '내보내기'}
        disabled={disabled || running !== null}
        onClick={() => set_open((o) => !o)}
        className="inline-flex h-7 w-7 items-center justify-center rounded-md border border-line text-muted hover:text-fg disabled:pointer-events-none disabled:opacity-50"
      >
        {running ? <Spinner size={10} /> : <Icon name="download" size={14} />}
      </button>
      {open && (
        <div role="menu" className="absolute right-0 top-8 z-20 min-w-[120px] rounded-md border border-line bg-elevated py-1 shadow-lg">
          {(
            [
              ['pdf', 'PDF'],
              ['md', 'Markdown'],
            ] as const
          ).map(([id, text]) => (
            <button
              key={id}
              type="button"
              role="menuitem"
              data-format={id}
              onClick={() => choose(id)}
              className="block w-full px-3 py-1 text-left text-[12.5px] hover:bg-fg/[0.06]"
            >
              {text}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
