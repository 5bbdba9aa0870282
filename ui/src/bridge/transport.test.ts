import { describe, expect, it, vi } from 'vitest';
import { channel_transport, error_text, fake_transport } from './transport';
import { flush } from '../test/async';

// A stand-in for Qt's channel object: records calls, lets the test answer.
function fake_channel() {
  const replies: Array<(id: number, ok: boolean, payload: string) => void> = [];
  const events: Array<(name: string, payload: string) => void> = [];
  const calls: Array<[string, number, string, string]> = [];
  let ready: (() => void) | null = null;
  const obj = {
    invoke: (id: number, name: string, args: string) => calls.push(['invoke', id, name, args]),
    native: (id: number, name: string, args: string) => calls.push(['native', id, name, args]),
    reply: { connect: (fn: (id: number, ok: boolean, payload: string) => void) => replies.push(fn) },
    event: { connect: (fn: (name: string, payload: string) => void) => events.push(fn) },
  };
  class QWebChannel {
    constructor(_t: unknown, cb: (c: { objects: Record<string, unknown> }) => void) {
      ready = () => cb({ objects: { kelto: obj } });
    }
  }
  return {
    globals: { qt: { webChannelTransport: {} }, QWebChannel, __KELTO_LABEL__: 'popover' },
    calls,
    connect: () => ready!(),
    reply: (id: number, ok: boolean, payload: string) => replies.forEach((r) => r(id, ok, payload)),
    event: (name: string, payload: string) => events.forEach((e) => e(name, payload)),
  };
}

describe('channel transport', () => {
  it('queues calls until the channel is up, then matches replies by call id', async () => {
    const ch = fake_channel();
    const t = channel_transport(ch.globals);
    expect(t.label).toBe('popover');
    const a = t.invoke('today', {});
    const b = t.invoke('session_tail', { log: '/x/y.jsonl' });
    const z = t.native('webview.set_webview_zoom', { value: 1.2 });
    await flush();
    expect(ch.calls).toEqual([]);
    ch.connect();
    await flush();
    expect(ch.calls).toEqual([
      ['invoke', 1, 'today', '{}'],
      ['invoke', 2, 'session_tail', '{"log":"/x/y.jsonl"}'],
      ['native', 3, 'webview.set_webview_zoom', '{"value":1.2}'],
    ]);
    ch.reply(2, false, 'session_tail: not built yet');
    ch.reply(1, true, '{"date":"2025-03-10","week_start":"2025-03-10"}');
    ch.reply(3, true, 'null');
    ch.reply(99, true, '1');
    await expect(a).resolves.toEqual({ date: '2025-03-10', week_start: '2025-03-10' });
    await expect(b).rejects.toBe('session_tail: not built yet');
    await expect(z).resolves.toBeNull();
  });

  it('an answer that is not JSON rejects; events reach every subscriber until it leaves', async () => {
    const ch = fake_channel();
    const t = channel_transport(ch.globals);
    ch.connect();
    const p = t.invoke('waiting', {});
    await flush();
    ch.reply(1, true, '{oops');
    await expect(p).rejects.toBe('bad answer');
    const seen = vi.fn();
    const off = t.subscribe(seen);
    ch.event('navigate', '"status"');
    ch.event('popover-shown', 'null');
    ch.event('broken', '{');
    off();
    ch.event('navigate', '"usage"');
    expect(seen.mock.calls).toEqual([
      ['navigate', 'status'],
      ['popover-shown', null],
    ]);
  });
});

describe('fake transport', () => {
  it('answers through the test functions and emits events', async () => {
    const spec: Parameters<typeof fake_transport>[0] = {
      label: 'main',
      invoke: (name) => {
        if (name === 'today') return { date: '2025-03-10', week_start: '2025-03-10' };
        throw 'nope';
      },
    };
    const t = fake_transport(spec);
    await expect(t.invoke('today', {})).resolves.toEqual({ date: '2025-03-10', week_start: '2025-03-10' });
    await expect(t.invoke('waiting', {})).rejects.toBe('nope');
    await expect(t.native('app.version', {})).rejects.toBe('app.version: not available');
    const seen = vi.fn();
    t.subscribe(seen);
    spec.emit!('navigate', 'today');
    expect(seen).toHaveBeenCalledWith('navigate', 'today');
  });

  it.each([
    ['plain', 'plain'],
    [new Error('boxed'), 'boxed'],
    [{ message: 'obj' }, 'obj'],
    [42, '42'],
  ])('error_text(%j)', (e, text) => {
    expect(error_text(e)).toBe(text);
  });
});
