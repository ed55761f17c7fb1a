import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke, listen } from '../../src/bridge';

function fakeNative(answers: Record<string, () => Promise<unknown>> = {}) {
  const calls: [string, unknown][] = [];
  const callbacks = new Map<number, (p: unknown) => void>();
  let next = 1;
  let nextChannel = 7;
  class NativeChannel {
    readonly id = nextChannel++;
    onmessage: ((b: ArrayBuffer) => void) | null = null;
    toJSON() {
      return { __channel: this.id };
    }
  }
  const native = {
    invoke: (cmd: string, args: object = {}) => {
      calls.push([cmd, JSON.parse(JSON.stringify(args))]);
      return answers[cmd]?.() ?? Promise.resolve(null);
    },
    transformCallback: (fn: (p: unknown) => void) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
    Channel: NativeChannel,
  };
  vi.stubGlobal('window', { __NORBE__: native });
  return { calls, callbacks };
}

afterEach(() => vi.unstubAllGlobals());

describe('bridge', () => {
  it('invoke resolves with the answer and rejects with the error text', async () => {
    fakeNative({
      ok: () => Promise.resolve({ a: 1 }),
      bad: () => Promise.reject('invalid host id: host ID must be exactly 9 digits'),
      thrown: () => Promise.reject(new Error('boom')),
    });
    await expect(invoke('ok')).resolves.toEqual({ a: 1 });
    await expect(invoke('bad')).rejects.toBe('invalid host id: host ID must be exactly 9 digits');
    await expect(invoke('thrown')).rejects.toBe('boom');
  });

  it('invoke rejects with a text when there is no native side', async () => {
    vi.stubGlobal('window', {});
    await expect(invoke('disconnect')).rejects.toBe('native bridge unavailable');
  });

  it('listen registers a callback, and the unlisten function ends it once', async () => {
    const n = fakeNative({ 'plugin:event|listen': () => Promise.resolve(42) });
    const seen: unknown[] = [];
    const unlisten = await listen('norbe://log', (ev) => seen.push(ev));
    expect(n.calls).toEqual([['plugin:event|listen', { event: 'norbe://log', handler: 1 }]]);
    n.callbacks.get(1)!({ event: 'norbe://log', id: 42, payload: 'hi' });
    expect(seen).toEqual([{ event: 'norbe://log', id: 42, payload: 'hi' }]);
    await unlisten();
    await unlisten();
    expect(n.callbacks.size).toBe(0);
    expect(n.calls.slice(1)).toEqual([['plugin:event|unlisten', { event: 'norbe://log', eventId: 42 }]]);
  });

  it('a refused subscription leaves no callback behind', async () => {
    const n = fakeNative({ 'plugin:event|listen': () => Promise.reject('no such event') });
    await expect(listen('x', () => {})).rejects.toBe('no such event');
    expect(n.callbacks.size).toBe(0);
  });

  it('a channel serialises to its native id and delivers messages to its handler', async () => {
    const n = fakeNative();
    const got: ArrayBuffer[] = [];
    const ch = new Channel((b) => got.push(b));
    await invoke('register_video_channel', { channel: ch });
    expect(n.calls).toEqual([['register_video_channel', { channel: { __channel: ch.id } }]]);
    const buf = new ArrayBuffer(3);
    ch.onmessage!(buf);
    expect(got).toEqual([buf]);
  });
});
