// Flowcharts written by the summary agent, drawn by mermaid. The library is
// loaded on the first diagram only, so the first paint never waits for it.
// Agent text is untrusted: strict security and no HTML labels.
export interface Palette {
  background: string;
  line: string;
  text: string;
  node: string;
  muted: string;
}

/** "--<name>" of the root element ("r g b") as "rgb(r,g,b)". */
export function read_color_token(name: string): string {
  const raw = getComputedStyle(document.documentElement).getPropertyValue(`--${name}`);
  return `rgb(${raw.trim().split(/\s+/).join(',')})`;
}

const PRINT: Palette = {
  background: 'rgb(255,255,255)',
  line: 'rgb(140,140,150)',
  text: 'rgb(24,24,27)',
  node: 'rgb(248,248,249)',
  muted: 'rgb(96,96,106)',
};

export function diagram_palette(print: boolean, read: (name: string) => string = read_color_token): Palette {
  if (print) return { ...PRINT };
  return {
    background: read('canvas'),
    line: read('faint'),
    text: read('text'),
    node: read('elevated'),
    muted: read('muted'),
  };
}

/** Many arrows laid out left to right get too wide: five or more go top-down. */
export function layout_source(source: string): string {
  const arrows = source.split('-->').length - 1;
  if (arrows < 5) return source;
  return source.replace(/^(\s*)flowchart LR/, '$1flowchart TD');
}

// Noto Sans CJK KR stands in for Apple SD Gothic Neo on Linux.
export const DIAGRAM_FONT =
  '-apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Noto Sans CJK KR", sans-serif';

export function mermaid_config(p: Palette) {
  return {
    startOnLoad: false,
    securityLevel: 'strict' as const,
    // A rejected source hides its figure; mermaid must not draw its own error box.
    suppressErrorRendering: true,
    theme: 'base' as const,
    fontFamily: DIAGRAM_FONT,
    flowchart: { curve: 'basis', padding: 12, nodeSpacing: 28, rankSpacing: 36, htmlLabels: false },
    themeVariables: {
      background: p.background,
      primaryColor: p.node,
      primaryBorderColor: p.line,
      primaryTextColor: p.text,
      lineColor: p.line,
      textColor: p.text,
      edgeLabelBackground: p.background,
      labelBackground: p.background,
      clusterBkg: p.node,
      tertiaryTextColor: p.muted,
      fontSize: '12.5px',
    },
  };
}

export interface Renderer {
  initialize(config: ReturnType<typeof mermaid_config>): void;
  render(id: string, source: string): Promise<{ svg: string }>;
}

let loaded: Promise<Renderer> | null = null;
let counter = 0;

async function load_mermaid(): Promise<Renderer> {
  const mod = await import('mermaid');
  return mod.default as unknown as Renderer;
}

/** For tests: the renderer to use in place of mermaid, and a fresh counter. */
export function set_renderer(r: Renderer | null): void {
  loaded = r ? Promise.resolve(r) : null;
  counter = 0;
}

export async function render_mermaid(source: string, print: boolean): Promise<string> {
  if (!loaded) {
    loaded = load_mermaid();
    loaded.catch(() => {
      loaded = null;
    });
  }
  const renderer = await loaded;
  renderer.initialize(mermaid_config(diagram_palette(print)));
  counter += 1;
  const { svg } = await renderer.render(`nr-diagram-${counter}`, layout_source(source));
  return svg;
}
