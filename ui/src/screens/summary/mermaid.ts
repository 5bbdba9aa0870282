// Flowcharts written by the summary agent, drawn by mermaid. The library is
// loaded on the first diagram only, so the first paint never waits for it.
// Agent text is untrusted: strict security, no HTML labels for any part of
// any diagram, and the drawing is cleaned once more before it is shown.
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

/**
 * A stored source as the page draws it: without front matter, directives
 * ("%%{init: ...}%%", closed or not) and comments, so nothing a report file
 * holds can change mermaid's settings (HTML labels back on, the theme, the
 * security level) for its drawing. Reports stored before the answer checks
 * refused these may still hold them.
 */
export function drawable_source(source: string): string {
  let s = source.replace(/\r\n?/g, '\n');
  const start = s.replace(/^\s+/, '');
  if (start.startsWith('---')) {
    // Unclosed, it would be no diagram at all.
    const front = /^-{3}[ \t]*\n[\s\S]*?\n-{3}[ \t]*(?:\n|$)/.exec(start);
    s = front ? start.slice(front[0].length) : '';
  }
  let out = '';
  for (;;) {
    const at = s.indexOf('%%');
    if (at < 0) return out + s;
    out += s.slice(0, at);
    if (s.startsWith('%%{', at)) {
      // Mermaid reads a directive to its "}%%", or to the end when there is none.
      const end = s.indexOf('}%%', at + 3);
      s = end < 0 ? '' : s.slice(end + 3);
    } else {
      const end = s.indexOf('\n', at);
      s = end < 0 ? '' : s.slice(end);
    }
  }
}

// Settings a diagram's own directive or front matter may never change: the
// ones mermaid guards by itself, and every one that shapes how a label is
// made or what the drawing may load.
export const SECURE_KEYS = [
  'secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'maxEdges',
  'htmlLabels', 'flowchart', 'dompurifyConfig', 'markdownAutoWrap', 'arrowMarkerAbsolute', 'legacyMathML',
  'forceLegacyMathML', 'theme', 'themeVariables', 'themeCSS', 'fontFamily', 'altFontFamily', 'darkMode', 'look',
  'layout', 'elk', 'deterministicIds', 'deterministicIDSeed', 'wrap', 'fontSize',
];

// Noto Sans CJK KR stands in for Apple SD Gothic Neo on Linux.
export const DIAGRAM_FONT =
  '-apple-system, BlinkMacSystemFont, "Apple SD Gothic Neo", "Noto Sans CJK KR", sans-serif';

export function mermaid_config(p: Palette) {
  return {
    startOnLoad: false,
    securityLevel: 'strict' as const,
    secure: SECURE_KEYS,
    // A rejected source hides its figure; mermaid must not draw its own error box.
    suppressErrorRendering: true,
    theme: 'base' as const,
    fontFamily: DIAGRAM_FONT,
    // Mermaid 11 reads the top-level switch for node and edge labels and
    // subgraph titles (it defaults to HTML there), the flowchart one in a few
    // older places: both off, so every label is SVG text.
    htmlLabels: false,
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
let clean: (svg: string) => string = (svg) => drawing_only(svg);

async function load_mermaid(): Promise<Renderer> {
  const mod = await import('mermaid');
  return mod.default as unknown as Renderer;
}

/**
 * For tests: the renderer to use in place of mermaid, a fresh counter, and
 * in place of drawing_only a cleaner that needs no DOM (unit tests run
 * without one; the browser tests use the real one).
 */
export function set_renderer(r: Renderer | null, cleaner: (svg: string) => string = drawing_only): void {
  loaded = r ? Promise.resolve(r) : null;
  counter = 0;
  clean = cleaner;
}

// `__proto__` as an id makes mermaid write into its own objects' prototype:
// that drawing throws, and so does every later one on the page. A stored
// report may still hold one (the answer checks refuse it now).
const PROTO_ID = /(?:^|[^\w])__proto__(?!\w)/;

export async function render_mermaid(source: string, print: boolean): Promise<string> {
  if (PROTO_ID.test(source.replace(/"[^"\n]*"/g, '""'))) throw new Error('__proto__ as an id');
  if (!loaded) {
    loaded = load_mermaid();
    loaded.catch(() => {
      loaded = null;
    });
  }
  const renderer = await loaded;
  renderer.initialize(mermaid_config(diagram_palette(print)));
  counter += 1;
  const { svg } = await renderer.render(`nr-diagram-${counter}`, drawable_source(layout_source(source)));
  return clean(svg);
}

// The SVG elements a drawn diagram is made of. Anything else (a link, an
// image, HTML inside a foreign object, a form, a script, <use> of another
// document) is no part of a drawing the agent may make.
const DRAWING = new Set([
  'svg', 'g', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'text', 'tspan', 'defs',
  'marker', 'style', 'title', 'desc', 'clippath', 'lineargradient', 'radialgradient', 'stop', 'pattern', 'filter',
  'fegaussianblur', 'feoffset', 'feflood', 'fecomposite', 'femerge', 'femergenode', 'feblend', 'fecolormatrix',
  'fedropshadow', 'switch',
]);

// A reference to anything but a part of the same drawing: url(#id) only.
const OUTSIDE_URL = /url\(\s*(?!['"]?#)[^)]*\)/gi;

/**
 * The SVG as a drawing and nothing more: links are unwrapped (their text
 * stays), HTML labels become SVG text, every other element that is no part
 * of a drawing goes, and no attribute can link, load or run anything.
 * Mermaid already escapes labels; this holds whatever a stored or future
 * diagram makes it do.
 */
export function drawing_only(svg: string): string {
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
  const root = doc.documentElement;
  if (root.localName !== 'svg' || doc.getElementsByTagName('parsererror').length > 0) return '';
  clean_attributes(root);
  clean_children(root);
  return new XMLSerializer().serializeToString(root);
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// Mermaid writes a label's entity codes ("#quot;", "#35;", "#9829;") into
// SVG text as the reference itself ("&quot;"), which SVG text shows as
// written: each becomes the character it names. An HTML element of a
// document that runs nothing reads the reference, and only a reference.
const ENTITY = /&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);/g;
let entity_reader: HTMLTextAreaElement | null = null;
export function named_characters(text: string): string {
  if (!text.includes('&')) return text;
  return text.replace(ENTITY, (ref) => {
    entity_reader ??= document.implementation.createHTMLDocument('').createElement('textarea');
    entity_reader.innerHTML = ref;
    return entity_reader.value;
  });
}

function clean_children(el: Element): void {
  let i = 0;
  while (i < el.childNodes.length) {
    const node = el.childNodes[i];
    if (node.nodeType === Node.TEXT_NODE && el.localName !== 'style') {
      node.nodeValue = named_characters(node.nodeValue ?? '');
      i += 1;
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) {
      i += 1;
      continue;
    }
    const child = node as Element;
    const name = child.localName.toLowerCase();
    if (name === 'a') {
      // The link goes, its insides stay and are looked at in its place.
      child.replaceWith(...Array.from(child.childNodes));
      continue;
    }
    if (name === 'foreignobject') {
      child.replaceWith(label_as_text(child));
      i += 1;
      continue;
    }
    if (!DRAWING.has(name) || child.namespaceURI !== SVG_NS) {
      child.remove();
      continue;
    }
    clean_attributes(child);
    if (name === 'style') {
      child.textContent = (child.textContent ?? '').replace(/@import[^;]*;?/gi, '').replace(OUTSIDE_URL, 'none');
    } else {
      clean_children(child);
    }
    i += 1;
  }
}

function clean_attributes(el: Element): void {
  for (const attr of Array.from(el.attributes)) {
    const name = attr.name.toLowerCase();
    const local = attr.localName.toLowerCase();
    if (name.startsWith('on') || local === 'href' || local === 'src' || name === 'action' || name === 'formaction') {
      el.removeAttributeNode(attr);
    } else if (attr.value.replace(OUTSIDE_URL, 'none') !== attr.value) {
      el.setAttribute(attr.name, attr.value.replace(OUTSIDE_URL, 'none'));
    }
  }
}

// An HTML label's words, as SVG text in the middle of its box.
function label_as_text(fo: Element): Element {
  const doc = fo.ownerDocument;
  const label = doc.createElementNS(SVG_NS, 'text');
  const w = parseFloat(fo.getAttribute('width') ?? '0') || 0;
  const h = parseFloat(fo.getAttribute('height') ?? '0') || 0;
  label.setAttribute('x', String(w / 2));
  label.setAttribute('y', String(h / 2));
  label.setAttribute('text-anchor', 'middle');
  label.setAttribute('dominant-baseline', 'central');
  label.textContent = (fo.textContent ?? '').replace(/\s+/g, ' ').trim();
  return label;
}
