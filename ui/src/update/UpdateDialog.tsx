// The update offer, its progress, the restart and a failed install. It does
// not close by a click outside or by Escape: an install must not be left
// half-seen. It holds the keyboard while open, and it fits any window: its
// text scrolls inside it and its buttons stay in sight. Text that does not
// fit is a stop of the Tab cycle of its own, scrolled by the usual keys, and
// says that there is more: a scroll bar always drawn, and a fade at its foot.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Button } from '../components/common';
import { hold_focus } from '../lib/holdFocus';
import { use_jobs } from '../stores/jobs';
import { CommandApi } from '../bridge/commands';
import { close_update_dialog, install_update, use_update_state } from './index';
import { parse_release_notes } from './update';
import type { UpdateState } from './update';

export function UpdateDialog() {
  const state = use_update_state();
  const jobs = use_jobs();
  if (!state.open || state.status === 'idle') return null;
  return <UpdateDialogView state={state} jobRunning={jobs.length > 0} />;
}

export function UpdateDialogView({ state, jobRunning }: { state: UpdateState; jobRunning: boolean }) {
  const v = `v${state.version ?? ''}`;
  const view = {
    available: {
      small: v,
      title: '새 버전이 나왔습니다',
      // A copy that cannot replace itself says why and where the package is.
      text: state.manual ?? '설치하면 kelto가 잠깐 닫혔다가 새 버전으로 다시 열립니다. 저장된 요약과 기록은 그대로입니다.',
    },
    working: { small: v, title: '새 버전을 받는 중', text: '다 받으면 설치하고 다시 시작합니다.' },
    restarting: { small: '설치 완료', title: '다시 시작합니다', text: '잠시 뒤 새 버전으로 열립니다.' },
    failed: {
      small: '업데이트',
      title: '업데이트하지 못했습니다',
      text: '지금 쓰는 버전은 그대로 있습니다. 설치 파일(Kelto-linux-x86_64.tar.gz)을 직접 받아 kelto가 설치된 폴더에 풀면 새 버전으로 바뀝니다.',
    },
    idle: { small: '', title: '', text: '' },
  }[state.status];
  const percent = state.status === 'restarting' ? 100 : Math.round((state.progress ?? 0) * 100);
  const panel = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const overflow = use_overflow(body);
  useEffect(() => hold_focus(panel.current!), []);
  // The text first when it does not fit (also once a smaller window or a
  // larger zoom makes it overflow): the keys scroll it at once, and Tab goes
  // on to the buttons. A button that goes away with its step (the install
  // started), or text that no longer scrolls, leaves the focus with the
  // dialog, not with the page behind it. A button the user chose keeps it.
  useEffect(() => {
    const p = panel.current!;
    const b = body.current!;
    const active = document.activeElement;
    if (p.contains(active) && active !== p && active !== b) return;
    (overflow.scrolls ? b : p).focus({ preventScroll: true });
  }, [state.status, overflow.scrolls]);
  const buttons =
    state.status === 'available' && !state.manual ? (
      <>
        <Button onClick={close_update_dialog}>나중에</Button>
        <Button primary onClick={() => void install_update()}>
          지금 업데이트
        </Button>
      </>
    ) : state.status === 'available' || state.status === 'failed' ? (
      <>
        <Button onClick={close_update_dialog}>{state.status === 'failed' ? '닫기' : '나중에'}</Button>
        <Button primary onClick={() => void CommandApi.openDownload().catch(() => undefined)}>
          직접 받기
        </Button>
      </>
    ) : null;
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-2 backdrop-blur-[2px] print:hidden sm:p-4"
      data-view="update-dialog"
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="update-title"
        tabIndex={-1}
        className="flex max-h-full w-[440px] max-w-[calc(100vw-32px)] flex-col rounded-lg border border-line bg-elevated shadow-lg outline-none"
        data-status={state.status}
      >
        <div className="relative flex min-h-0 flex-1 flex-col">
          <div
            ref={body}
            role="region"
            aria-label="업데이트 내용"
            // Only text that scrolls is worth a stop of its own.
            tabIndex={overflow.scrolls ? 0 : undefined}
            className="scroll-shown min-h-0 flex-1 overflow-y-auto px-5 pb-2 pt-5 focus-visible:outline-offset-[-2px]"
            data-dialog-body=""
            data-more={overflow.more ? '' : undefined}
          >
            <div>
              <p className="text-[11.5px] text-muted">{view.small}</p>
              <h2 id="update-title" className="mt-1 text-[16px] font-medium">
                {view.title}
              </h2>
              {state.status === 'failed' && state.reason && (
                <p className="mt-2 break-words text-[13px] leading-relaxed" data-reason="">
                  {state.reason}
                </p>
              )}
              <p className="mt-2 break-words text-[13px] leading-relaxed text-muted" data-manual={state.manual ? '' : undefined}>
                {view.text}
              </p>
              {state.status === 'available' && <Notes notes={state.notes} jobRunning={jobRunning} />}
              {(state.status === 'working' || state.status === 'restarting') && (
                <div className="mt-4 flex items-center gap-3">
                  <div className="h-1 flex-1 overflow-hidden rounded-full bg-line-soft">
                    <div className="h-full bg-accent" style={{ width: `${percent}%` }} data-progress={percent} />
                  </div>
                  {state.status === 'working' && <span className="w-10 text-right text-[12px] tabular-nums text-muted">{percent}%</span>}
                </div>
              )}
            </div>
          </div>
          {overflow.more && (
            // Clear of the scroll bar, so both say it: more lies below.
            <div
              aria-hidden="true"
              className="pointer-events-none absolute bottom-0 left-0 right-2 h-10 bg-gradient-to-t from-elevated to-elevated/0"
              data-fade=""
            />
          )}
        </div>
        {/* Outside the scrolled part: the way out is always in sight. */}
        <div className={`flex shrink-0 justify-end gap-2 px-5 ${buttons ? 'pb-5 pt-4' : 'pb-5'}`} data-dialog-buttons="">
          {buttons}
        </div>
      </div>
    </div>
  );
}

/**
 * Whether the scrolled box's content (its only child) is taller than the
 * box, and whether some of it lies below what is shown.
 */
function use_overflow(ref: { current: HTMLElement | null }): { scrolls: boolean; more: boolean } {
  const [seen, set_seen] = useState({ scrolls: false, more: false });
  useLayoutEffect(() => {
    const el = ref.current!;
    const measure = () => {
      const scrolls = el.scrollHeight > el.clientHeight + 1;
      const more = scrolls && el.scrollTop + el.clientHeight < el.scrollHeight - 1;
      set_seen((s) => (s.scrolls === scrolls && s.more === more ? s : { scrolls, more }));
    };
    measure();
    // The box follows the window and the zoom; the content, the step shown.
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    if (el.firstElementChild) watch.observe(el.firstElementChild);
    el.addEventListener('scroll', measure, { passive: true });
    return () => {
      watch.disconnect();
      el.removeEventListener('scroll', measure);
    };
  }, [ref]);
  return seen;
}

function Notes({ notes, jobRunning }: { notes: string | null; jobRunning: boolean }) {
  const { items, rest } = parse_release_notes(notes);
  return (
    <div className="mt-4">
      <h3 className="text-[12px] font-medium">바뀐 점</h3>
      {items.length > 0 ? (
        <>
          <ul className="mt-1.5 list-disc space-y-0.5 pl-5 text-[12.5px]">
            {items.map((item, i) => (
              <li key={i}>{item}</li>
            ))}
          </ul>
          {rest && <p className="mt-1.5 text-[11.5px] text-muted">{rest}</p>}
        </>
      ) : (
        <p className="mt-1.5 text-[12.5px]">{rest ?? '작은 수정이 들어 있습니다.'}</p>
      )}
      {jobRunning && (
        <p className="mt-3 text-[12px] text-muted" data-note="running-job">
          지금 만드는 요약이 있습니다. 끝난 뒤에 설치하면 그 요약도 저장됩니다.
        </p>
      )}
    </div>
  );
}
