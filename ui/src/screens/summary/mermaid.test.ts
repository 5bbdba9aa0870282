import { afterEach, describe, expect, it, vi } from 'vitest';
import { diagram_palette, drawable_source, layout_source, render_mermaid, SECURE_KEYS, set_renderer } from './mermaid';

afterEach(() => set_renderer(null));

describe('layout rule', () => {
  const arrows = (n: number) => Array.from({ length: n }, (_, i) => `  N${i} --> N${i + 1}`).join('\n');
  it.each([
    [`flowchart LR\n${arrows(4)}`, 'flowchart LR'],
    [`flowchart LR\n${arrows(5)}`, 'flowchart TD'],
    [`  flowchart LR\n${arrows(6)}`, '  flowchart TD'],
    [`graph LR\n${arrows(6)}`, 'graph LR'],
    [`flowchart TB\n${arrows(6)}`, 'flowchart TB'],
    // Arrows inside labels and comments count too.
    [`flowchart LR\n  A["a-->b-->c"] --> B\n  %% x --> y --> z`, 'flowchart TD'],
  ])('%#: begins with %s', (source, start) => {
    expect(layout_source(source).startsWith(start.trimStart() === start ? start : start)).toBe(true);
  });

  it('changes nothing but the opening', () => {
    const src = `flowchart LR\n${arrows(5)}\n  X[flowchart LR]`;
    expect(layout_source(src)).toBe(src.replace(/^flowchart LR/, 'flowchart TD'));
  });
});

// A stored report's source may carry its own settings: they never reach mermaid.
describe('drawable source', () => {
  const chart = 'flowchart LR\n  A["가"] --> B';
  it.each([
    [chart, chart],
    [`%%{init: {"htmlLabels": true}}%%\n${chart}`, `\n${chart}`],
    [`%%{init: {"flowchart": {"htmlLabels": true}}}%%${chart}`, chart],
    [`%%{\n init: {"htmlLabels": true}\n}%%\n${chart}`, `\n${chart}`],
    [`${chart}\n%%{init: {"securityLevel": "loose"}`, `${chart}\n`],
    [`---\nconfig:\n  htmlLabels: true\n---\n${chart}`, chart],
    [`  ---\r\nconfig:\r\n  htmlLabels: true\r\n---\r\n${chart}`, chart],
    [`---\nconfig:\n  htmlLabels: true\n${chart}`, ''],
    [`${chart}\n  %% a comment --> C\n  B --> C`, `${chart}\n  \n  B --> C`],
    [`flowchart LR\r\n  A --> B`, 'flowchart LR\n  A --> B'],
  ])('%#', (source, drawn) => {
    expect(drawable_source(source)).toBe(drawn);
  });

  it('is what mermaid gets, and the settings a diagram may not change are listed as secure', async () => {
    const renderer = { initialize: vi.fn(), render: vi.fn(async (_id: string, source: string) => ({ svg: source })) };
    set_renderer(renderer, (svg) => svg);
    expect(await render_mermaid(`%%{init: {"htmlLabels": true}}%%\n${chart}`, true)).toBe(`\n${chart}`);
    const config = renderer.initialize.mock.calls[0][0];
    expect(config.secure).toBe(SECURE_KEYS);
    for (const key of ['secure', 'securityLevel', 'htmlLabels', 'flowchart', 'dompurifyConfig', 'themeCSS'])
      expect(SECURE_KEYS).toContain(key);
  });
});

describe('render_mermaid', () => {
  function fake(fail = false) {
    const renderer = {
      initialize: vi.fn(),
      render: vi.fn(async (id: string, source: string) => {
        if (fail) throw new Error('Parse error');
        return { svg: `<svg id="${id}">${source.length}</svg>` };
      }),
    };
    set_renderer(renderer, (svg) => svg);
    return renderer;
  }

  it('runs strict, without HTML labels, on the print palette when printing, with a new id each time', async () => {
    const r = fake();
    await render_mermaid('flowchart LR\n A --> B', true);
    await render_mermaid('flowchart LR\n A --> B', true);
    const config = r.initialize.mock.calls[0][0];
    expect(config).toMatchObject({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: 'base',
      htmlLabels: false,
      flowchart: { curve: 'basis', padding: 12, nodeSpacing: 28, rankSpacing: 36, htmlLabels: false },
      themeVariables: {
        background: 'rgb(255,255,255)',
        primaryColor: 'rgb(248,248,249)',
        primaryBorderColor: 'rgb(140,140,150)',
        primaryTextColor: 'rgb(24,24,27)',
        lineColor: 'rgb(140,140,150)',
        textColor: 'rgb(24,24,27)',
        edgeLabelBackground: 'rgb(255,255,255)',
        labelBackground: 'rgb(255,255,255)',
        clusterBkg: 'rgb(248,248,249)',
        tertiaryTextColor: 'rgb(96,96,106)',
        fontSize: '12.5px',
      },
    });
    expect(config.fontFamily).toContain('"Noto Sans CJK KR"');
    expect(r.render.mock.calls.map((c) => c[0])).toEqual(['nr-diagram-1', 'nr-diagram-2']);
  });

  it('rejects when mermaid rejects the source', async () => {
    fake(true);
    await expect(render_mermaid('flowchart LR\n A -->', true)).rejects.toThrow('Parse error');
  });

  it('reads the screen palette from the theme tokens', () => {
    const tokens: Record<string, string> = { canvas: 'rgb(10,10,12)', faint: 'f', text: 't', elevated: 'e', muted: 'm' };
    expect(diagram_palette(false, (n) => tokens[n])).toEqual({
      background: 'rgb(10,10,12)',
      line: 'f',
      text: 't',
      node: 'e',
      muted: 'm',
    });
  });
});
