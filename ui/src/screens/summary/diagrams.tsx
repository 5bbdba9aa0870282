// The summary's flowcharts. Each figure draws itself on the screen palette,
// and again on the print palette before a PDF is made. A source mermaid
// rejects hides its figure, without a message.
import { useEffect, useState } from 'react';
import type { Visual } from '../../bridge/types';
import { Section } from '../../components/common';
import { render_mermaid } from './mermaid';
import { print_prep } from './printPrep';

export function DiagramsSection({ items }: { items: readonly Visual[] }) {
  if (items.length === 0) return null;
  return (
    <Section title="작업 흐름도" id="diagrams">
      {items.map((v, i) => (
        <DiagramFigure key={i} visual={v} />
      ))}
    </Section>
  );
}

export function DiagramFigure({ visual }: { visual: Visual }) {
  const [svg, set_svg] = useState<string | null>(null);
  const [failed, set_failed] = useState(false);
  const source = visual.mermaid;

  useEffect(() => {
    let alive = true;
    set_svg(null);
    set_failed(false);
    const draw = (print: boolean) =>
      render_mermaid(source, print).then(
        (s) => {
          if (alive) set_svg(s);
        },
        () => {
          if (alive) set_failed(true);
        },
      );
    void draw(false);
    const off = print_prep.add(draw);
    return () => {
      alive = false;
      off();
    };
  }, [source]);

  if (failed) return null;
  return (
    <figure className="mb-6 break-inside-avoid" data-diagram="">
      <figcaption className="mb-2 font-medium">{visual.title}</figcaption>
      <div
        className="diagram-box overflow-x-auto rounded-lg border border-line bg-surface p-4 text-center print:overflow-visible print:bg-transparent"
        // The SVG comes from mermaid in strict mode with HTML labels off: the
        // agent's label texts are escaped inside it.
        dangerouslySetInnerHTML={svg === null ? undefined : { __html: svg }}
      />
      {visual.caption && <p className="mt-2 text-[12px] text-muted">{visual.caption}</p>}
    </figure>
  );
}
