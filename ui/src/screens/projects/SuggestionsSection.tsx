// Suggestions of one scope: copy the text, mark it applied or not wanted,
// and see the measured effect. The text is only ever shown and copied as
// plain text: it may hold commands the agent wrote, and nothing here runs it.
import { useEffect, useRef, useState } from 'react';
import { CommandApi } from '../../bridge/commands';
import { error_text } from '../../bridge/transport';
import type { SuggestionRun, SuggestionStatus, SuggestionView } from '../../bridge/types';
import { Button, Disclosure, EmptyState, Section, Spinner } from '../../components/common';
import { format_day_label } from '../../lib/format';
import {
  COPIED_MS,
  JOB_SUGGESTIONS,
  copy_text,
  effect_text,
  has_hangul,
  split_suggestions,
  suggestion_footer,
  suggestion_result_text,
} from './projects';
import { use_job_run } from './useJobRun';

export function SuggestionsSection({
  scope,
  items,
  title,
  onChanged,
  onOpenDay,
}: {
  scope: string;
  items: readonly SuggestionView[];
  title: string;
  onChanged: () => void;
  onOpenDay: (date: string) => void;
}) {
  const { rows, fresh, applied, dismissed } = split_suggestions(items, scope);
  return (
    <Section
      title={title}
      aside={<MakeSuggestionsButton hasAny={rows.length > 0} onDone={onChanged} scope={scope} items={items} />}
    >
      <div data-suggestions={scope}>
        {rows.length === 0 && (
          <EmptyState>막힘 제목·원인과 CLAUDE.md 내용을 Claude Code에 보내 반복되는 막힘을 줄일 변경을 받아 봅니다.</EmptyState>
        )}
        {fresh.length > 0 && (
          <p className="mb-2 text-[11.5px] text-faint">
            {`${format_day_label(fresh[0].created)} 만듦 · kelto는 설정 파일을 고치지 않습니다. 복사해 넣고 "적용함"을 누르세요`}
          </p>
        )}
        {[...fresh, ...applied].map((s) => (
          <div key={s.id} className="border-t border-line-soft py-3 first:border-t-0">
            <SuggestionRow s={s} onChanged={onChanged} onOpenDay={onOpenDay} />
          </div>
        ))}
        {applied.length > 0 && (
          <p className="mt-1 text-[11.5px] text-faint">적용 전후 같은 길이의 기간을 비교한 것일 뿐 원인은 아닙니다.</p>
        )}
        {dismissed.length > 0 && (
          <div className="mt-3">
            <Disclosure label={`안 한 제안 ${dismissed.length}`}>
              {dismissed.map((s) => (
                <div key={s.id} className="border-t border-line-soft py-3 first:border-t-0">
                  <SuggestionRow s={s} onChanged={onChanged} onOpenDay={onOpenDay} />
                </div>
              ))}
            </Disclosure>
          </div>
        )}
      </div>
    </Section>
  );
}

function SuggestionText({ text }: { text: string }) {
  return (
    <div
      className={`whitespace-pre-wrap break-words text-[12.5px] text-fg ${has_hangul(text) ? 'font-sans' : 'font-mono'}`}
      data-suggestion-text={has_hangul(text) ? 'sans' : 'mono'}
    >
      {text}
    </div>
  );
}

export function SuggestionRow({
  s,
  onChanged,
  onOpenDay,
}: {
  s: SuggestionView;
  onChanged: () => void;
  onOpenDay: (date: string) => void;
}) {
  const [copied, set_copied] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const set_status = (status: SuggestionStatus) => {
    CommandApi.setSuggestionStatus(s.id, status).then(
      () => {
        set_error(null);
        onChanged();
      },
      (e: unknown) => set_error(error_text(e)),
    );
  };

  const copy = () => {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    void copy_text(s.text, clipboard).then((ok) => {
      if (!ok) {
        set_copied(false);
        set_error('복사하지 못했습니다');
        return;
      }
      set_error(null);
      set_copied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => set_copied(false), COPIED_MS);
    });
  };

  const error_line = error !== null && (
    <p className="mt-1.5 text-[12px] text-muted" data-row-error="">
      {error}
    </p>
  );

  if (s.status === 'applied') {
    const effect = effect_text(s);
    return (
      <div data-suggestion={s.id} data-status="applied">
        <div className="flex items-baseline justify-between gap-3">
          <span className="text-[13px] text-fg">{s.title}</span>
          <button type="button" onClick={() => set_status('new')} className="text-[12px] text-faint hover:text-fg">
            적용 취소
          </button>
        </div>
        {effect !== null && (
          <p className="mt-1 text-[12.5px] text-muted" data-effect="">
            {effect}
          </p>
        )}
        <div className="mt-1.5">
          <Disclosure label="적용한 문구">
            <SuggestionText text={s.text} />
          </Disclosure>
        </div>
        {error_line}
      </div>
    );
  }

  return (
    <div data-suggestion={s.id} data-status={s.status}>
      <div className="text-[13px] text-fg">{s.title}</div>
      <p className="mt-1 text-[12.5px] text-muted">
        {s.why}{' '}
        {s.evidence.map((d, i) => (
          <button
            key={i}
            type="button"
            onClick={() => onOpenDay(d)}
            className="mr-1 rounded border border-line-soft px-1 text-[11.5px] text-muted hover:text-fg"
            data-evidence-day={d}
          >
            {format_day_label(d)}
          </button>
        ))}
      </p>
      <div className="mt-2 flex items-start gap-3 rounded-md border border-line-soft p-2.5">
        <div className="min-w-0 flex-1">
          <SuggestionText text={s.text} />
        </div>
        <Button onClick={copy}>{copied ? '복사함' : '복사'}</Button>
      </div>
      <div className="mt-1.5 flex items-center justify-between gap-3 text-[11.5px] text-faint">
        <span data-footer="">{suggestion_footer(s, format_day_label(s.created))}</span>
        <span className="flex shrink-0 gap-2">
          {s.status === 'dismissed' ? (
            <button type="button" onClick={() => set_status('new')} className="hover:text-fg">
              되돌리기
            </button>
          ) : (
            <>
              <button type="button" onClick={() => set_status('applied')} className="text-muted hover:text-fg">
                적용함
              </button>
              <button type="button" onClick={() => set_status('dismissed')} className="hover:text-fg">
                안 함
              </button>
            </>
          )}
        </span>
      </div>
      {error_line}
    </div>
  );
}

/**
 * The run makes suggestions for every scope; a section's message counts the
 * ones it lists: the suggestions of its scope that the reload after the run
 * finds and that were not there when the run ended (a run numbers its new
 * suggestions on past every earlier id).
 */
export function MakeSuggestionsButton({
  hasAny,
  onDone,
  scope,
  items,
}: {
  hasAny: boolean;
  onDone: () => void;
  scope?: string;
  items?: readonly SuggestionView[];
}) {
  const seen = useRef(items);
  seen.current = items;
  const run = use_job_run(
    JOB_SUGGESTIONS,
    () => CommandApi.makeSuggestions(),
    (answer: SuggestionRun) => ({ answer, before: seen.current }),
    onDone,
  );
  let message: string | null = null;
  if (typeof run.message === 'string') message = run.message;
  else if (run.message !== null) {
    const { answer, before } = run.message;
    if (scope === undefined || items === undefined || before === undefined) message = suggestion_result_text(answer);
    else if (items !== before) {
      const old = new Set(before.map((s) => s.id));
      const here = items.filter((s) => s.scope === scope && !old.has(s.id)).length;
      message = suggestion_result_text(answer, { here, common: scope === 'common' });
    }
    // Until the reload answers, what this section got is not known yet.
  }
  if (run.running) {
    return (
      <span className="flex items-center gap-1.5 text-[12.5px] text-muted" data-make-suggestions="running">
        <Spinner size={10} />
        {`제안을 만드는 중 · ${run.seconds}초`}
      </span>
    );
  }
  return (
    <span className="flex items-center gap-2" data-make-suggestions="">
      {message !== null && (
        <span className="text-[12px] text-faint" data-message="">
          {message}
        </span>
      )}
      <Button onClick={run.start} tooltip="막힘 제목·원인과 CLAUDE.md 내용을 요약 에이전트에 보냅니다">
        {hasAny ? '다시 만들기' : '제안 만들기'}
      </Button>
    </span>
  );
}
