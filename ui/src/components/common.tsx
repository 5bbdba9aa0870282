// Small building blocks every screen shares.
import type { ReactNode } from 'react';
import type { BoardEntry } from '../bridge/types';
import { Icon } from './Icon';

/** The brand line: "kelto" with an accent full stop. */
export function Brand({ className = '' }: { className?: string }) {
  return (
    <span className={`font-medium ${className}`}>
      kelto<span className="text-accent">.</span>
    </span>
  );
}

export function Button({
  children,
  onClick,
  disabled = false,
  primary = false,
  tooltip,
  ariaLabel,
  className = '',
}: {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  primary?: boolean;
  tooltip?: string;
  /** The name read out when the visible text is only a sign. */
  ariaLabel?: string;
  className?: string;
}) {
  const look = primary
    ? 'bg-accent text-on-accent hover:bg-accent/85'
    : 'border border-line text-muted hover:text-fg';
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      title={tooltip}
      aria-label={ariaLabel}
      className={`inline-flex h-7 shrink-0 items-center gap-1.5 whitespace-nowrap rounded-md px-3 text-[12.5px] font-medium transition-colors duration-fast ease-calm disabled:pointer-events-none disabled:opacity-50 ${look} ${className}`}
    >
      {children}
    </button>
  );
}

// A file name or a date ("Kelto-2026-12-11.md", "2026-12-15"): a word with
// a digit and a hyphen, dot or slash, short enough to stand on one line.
const WHOLE_WORD = /^(?=.*\d)(?=.*[-./])\S{1,40}$/;

/** The text with each file name and date kept on one line; it still breaks between words. */
export function KeepWhole({ text }: { text: string }) {
  const parts = text.split(/(\s+)/);
  if (!parts.some((p) => WHOLE_WORD.test(p))) return <>{text}</>;
  return (
    <>
      {parts.map((p, i) =>
        WHOLE_WORD.test(p) ? (
          <span key={i} className="whitespace-nowrap">
            {p}
          </span>
        ) : (
          p
        ),
      )}
    </>
  );
}

export function StatLine({ items }: { items: ReadonlyArray<ReactNode> }) {
  const shown = items.filter((i) => i !== null && i !== undefined && i !== false && i !== '');
  return (
    <div className="text-muted">
      {shown.map((item, i) => (
        <span key={i}>
          {i > 0 && <span className="mx-1.5 text-faint">·</span>}
          {typeof item === 'string' ? <KeepWhole text={item} /> : item}
        </span>
      ))}
    </div>
  );
}

export function SubHeading({ title, children }: { title: ReactNode; children?: ReactNode }) {
  return (
    <div className="mt-3 first:mt-0">
      <div className="label-ko mb-1">{title}</div>
      {children}
    </div>
  );
}

/** A dashed list, under its title when it has one; nothing when empty. */
export function BulletList({ title, items }: { title?: ReactNode; items: ReadonlyArray<ReactNode> }) {
  if (items.length === 0) return null;
  const list = (
    <ul>
      {items.map((item, i) => (
        <li key={i} className="flex gap-2">
          <span className="text-faint">–</span>
          <span>{item}</span>
        </li>
      ))}
    </ul>
  );
  return title === undefined || title === null ? list : <SubHeading title={title}>{list}</SubHeading>;
}

export function Section({
  title,
  aside,
  id,
  children,
}: {
  title: ReactNode;
  aside?: ReactNode;
  id?: string;
  children?: ReactNode;
}) {
  return (
    // Scrolled to, the title clears the window's top strip and a screen's
    // sticky period bar under it.
    <section id={id} className="mt-10 scroll-mt-24">
      <div className="keep-with-next">
        <div className="mb-3 flex flex-wrap items-baseline justify-between gap-x-4 border-b border-line-soft pb-1.5">
          <h2 className="label-ko font-normal">{title}</h2>
          {aside && <div className="text-muted">{aside}</div>}
        </div>
      </div>
      {children}
    </section>
  );
}

export function Disclosure({ label, children }: { label: ReactNode; children?: ReactNode }) {
  return (
    <details className="group text-[12.5px] text-muted">
      <summary className="flex cursor-pointer select-none items-center gap-1 hover:text-fg">
        <Icon name="chevronRight" size={12} className="shrink-0 transition-transform duration-fast ease-calm group-open:rotate-90" />
        <span className="whitespace-nowrap">{label}</span>
      </summary>
      <div className="mt-1.5">{children}</div>
    </details>
  );
}

export function HourStrip({ counts }: { counts: ReadonlyArray<number> }) {
  const max = Math.max(1, ...counts);
  return (
    <figure aria-label="시간대별 활동">
      <div className="flex h-7 items-end gap-[2px]">
        {Array.from({ length: 24 }, (_, h) => {
          const n = counts[h] ?? 0;
          return (
            <div
              key={h}
              title={`${h}시 · 활동 ${n}`}
              className={n > 0 ? 'flex-1 rounded-[1px] bg-fg/40' : 'h-[2px] flex-1 rounded-[1px] bg-fg/10'}
              style={n > 0 ? { height: `${Math.max(12, (n / max) * 100)}%` } : undefined}
            />
          );
        })}
      </div>
      <figcaption className="label-ko mt-1">0–23시</figcaption>
    </figure>
  );
}

export function StatusDot({ entry }: { entry: Pick<BoardEntry, 'state' | 'needs_ack'> }) {
  const urgent = entry.state === 'permission' || entry.state === 'question' || entry.state === 'failed';
  const quiet = !urgent && (entry.needs_ack || entry.state === 'running');
  const look = urgent ? 'bg-accent' : quiet ? 'bg-muted' : 'border border-faint';
  return <span aria-hidden="true" className={`inline-block h-2 w-2 shrink-0 rounded-full ${look}`} />;
}

export function EmptyState({ children }: { children?: ReactNode }) {
  return <div className="py-10 text-center text-muted">{children}</div>;
}

export function Spinner({ size = 12 }: { size?: number }) {
  return (
    <span
      aria-hidden="true"
      className="inline-block shrink-0 animate-spin-once rounded-full border-2 border-fg/20 border-t-fg"
      style={{ width: size, height: size }}
    />
  );
}

export function PageHeader({ eyebrow, action, title }: { eyebrow?: ReactNode; action?: ReactNode; title: ReactNode }) {
  return (
    <header className="mb-2">
      {/* Narrow, the actions go under the eyebrow as a whole. */}
      <div className="flex min-h-7 flex-wrap items-center justify-between gap-x-3 gap-y-1">
        <div className="label-ko">{eyebrow}</div>
        {/* The actions never print. Left in the print layout as a flex item
            whose every child is hidden, they sent the web engine's page
            breaking into a loop of tens of thousands of empty pages. */}
        {action && <div className="print-hidden">{action}</div>}
      </div>
      <h1 className="mt-1 max-w-[40em] text-[21px] font-medium">{title}</h1>
    </header>
  );
}

export function Toggle({
  on,
  onChange,
  label,
  disabled = false,
}: {
  on: boolean;
  onChange: (next: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative inline-flex h-5 w-9 shrink-0 items-center rounded-full border transition-colors duration-fast ease-calm disabled:opacity-50 ${
        on ? 'border-accent bg-accent' : 'border-line bg-surface'
      }`}
    >
      <span
        className={`absolute h-4 w-4 rounded-full transition-transform duration-fast ease-calm ${
          on ? 'translate-x-[17px] bg-on-accent' : 'translate-x-[1px] bg-muted'
        }`}
      />
    </button>
  );
}
