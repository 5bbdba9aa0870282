// How the page reaches the shell. In the app this is the Qt web channel that
// the shell injects before any page script runs; the browser tests install a
// fake under window.__KELTO_FAKE__ instead.

export type EventHandler = (name: string, payload: unknown) => void;

export interface Transport {
  /** The window this page lives in: "main" or "popover". */
  readonly label: string;
  /** One of the app's own commands; rejects with the plain error text. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** An allowlisted framework call such as "webview.set_webview_zoom". */
  native(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** Every native event; returns the removal. */
  subscribe(handler: EventHandler): () => void;
}

/** Rejection values are texts: the shell's own message, shown unchanged. */
export function error_text(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

// ---------------------------------------------------------------------------
// The Qt web channel.

interface ChannelSignal<A extends unknown[]> {
  connect(fn: (...args: A) => void): void;
}

interface BridgeObject {
  invoke(callId: number, name: string, argsJson: string): void;
  native(callId: number, name: string, argsJson: string): void;
  reply: ChannelSignal<[number, boolean, string]>;
  event: ChannelSignal<[string, string]>;
}

interface QtGlobals {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) => unknown;
  __KELTO_LABEL__?: string;
  __KELTO_FAKE__?: FakeSpec;
}

function parse_json(text: string): unknown {
  if (text === '') return null;
  return JSON.parse(text);
}

export function channel_transport(g: QtGlobals): Transport {
  const ChannelCtor = g.QWebChannel;
  const raw = g.qt?.webChannelTransport;
  if (!ChannelCtor || !raw) throw new Error('no web channel');

  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  const handlers = new Set<EventHandler>();
  let next_id = 1;

  const bridge = new Promise<BridgeObject>((resolve) => {
    new ChannelCtor(raw, (channel) => {
      const obj = channel.objects.kelto as BridgeObject;
      obj.reply.connect((callId, ok, payload) => {
        const call = pending.get(callId);
        if (!call) return;
        pending.delete(callId);
        if (!ok) {
          call.reject(payload);
          return;
        }
        try {
          call.resolve(parse_json(payload));
        } catch {
          call.reject('bad answer');
        }
      });
      obj.event.connect((name, payloadJson) => {
        let payload: unknown = null;
        try {
          payload = parse_json(payloadJson);
        } catch {
          return;
        }
        for (const h of [...handlers]) h(name, payload);
      });
      // The end-to-end tests call through this same client: a second
      // QWebChannel client on one transport takes its messages over, and if
      // it starts before this one it never hears its own answers.
      (g as { __KELTO_BRIDGE__?: BridgeObject }).__KELTO_BRIDGE__ = obj;
      resolve(obj);
    });
  });

  const call = (kind: 'invoke' | 'native', name: string, args: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      const id = next_id++;
      pending.set(id, { resolve, reject });
      const json = JSON.stringify(args);
      void bridge.then((obj) => obj[kind](id, name, json));
    });

  return {
    label: g.__KELTO_LABEL__ ?? 'main',
    invoke: (name, args) => call('invoke', name, args),
    native: (name, args) => call('native', name, args),
    subscribe(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
  };
}

// ---------------------------------------------------------------------------
// The fake for browser tests: the test defines window.__KELTO_FAKE__ before the
// page's scripts run; the page adds `emit` to it so the test can send events.

export interface FakeSpec {
  label?: string;
  invoke?: (name: string, args: Record<string, unknown>) => unknown;
  native?: (name: string, args: Record<string, unknown>) => unknown;
  emit?: (name: string, payload: unknown) => void;
}

export function fake_transport(spec: FakeSpec): Transport {
  const handlers = new Set<EventHandler>();
  spec.emit = (name, payload) => {
    for (const h of [...handlers]) h(name, payload);
  };
  const run = (fn: FakeSpec['invoke'], name: string, args: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      if (!fn) {
        reject(`${name}: not available`);
        return;
      }
      // A deep copy, as the real bridge only ever carries JSON text.
      Promise.resolve()
        .then(() => fn(name, JSON.parse(JSON.stringify(args)) as Record<string, unknown>))
        .then(resolve, (e: unknown) => reject(error_text(e)));
    });
  return {
    label: spec.label ?? 'main',
    invoke: (name, args) => run(spec.invoke, name, args),
    native: (name, args) => run(spec.native, name, args),
    subscribe(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
  };
}

/** A transport that is never connected: every call rejects. */
export function offline_transport(label = 'main'): Transport {
  return {
    label,
    invoke: (name) => Promise.reject(`${name}: no connection to the app`),
    native: (name) => Promise.reject(`${name}: no connection to the app`),
    subscribe: () => () => undefined,
  };
}

let current: Transport | null = null;

/** The page's transport: the shell's channel when there is one. */
export function transport(): Transport {
  if (current) return current;
  const g = globalThis as unknown as QtGlobals;
  if (g.qt?.webChannelTransport && g.QWebChannel) current = channel_transport(g);
  else if (g.__KELTO_FAKE__) current = fake_transport(g.__KELTO_FAKE__);
  else current = offline_transport(g.__KELTO_LABEL__);
  return current;
}

/** For unit tests: replace the page's transport. */
export function set_transport(t: Transport | null): void {
  current = t;
}
