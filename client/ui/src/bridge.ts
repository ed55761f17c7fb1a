// The page's only contact with the native shell, through the frozen window.__NORBE__.

interface NativeChannel {
  readonly id: number;
  onmessage: ((buf: ArrayBuffer) => void) | null;
  toJSON(): { __channel: number };
}

interface NativeBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  Channel: new () => NativeChannel;
}

declare global {
  interface Window {
    __NORBE__?: NativeBridge;
  }
}

const MISSING = 'native bridge unavailable';

function native(): NativeBridge {
  const n = window.__NORBE__;
  if (!n) throw MISSING;
  return n;
}

/** The text of a rejection: the native side rejects with a plain string, anything else is made one. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** Runs a native command: resolves with its answer, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  try {
    return (await native().invoke(cmd, args)) as T;
  } catch (err) {
    throw errorText(err);
  }
}

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

/** Subscribes to a native event; the result ends the subscription. */
export async function listen<T = unknown>(
  event: string,
  handler: (ev: NativeEvent<T>) => void,
): Promise<Unlisten> {
  const n = native();
  const handlerId = n.transformCallback(handler as (payload: unknown) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: handlerId });
  } catch (err) {
    n.unregisterCallback(handlerId);
    throw err;
  }
  let ended = false;
  return async () => {
    if (ended) return;
    ended = true;
    n.unregisterCallback(handlerId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}

/** A binary channel handed to a command; each native message arrives as one ArrayBuffer, in order. */
export class Channel {
  readonly #inner: NativeChannel;

  constructor(onmessage?: (buf: ArrayBuffer) => void) {
    this.#inner = new (native().Channel)();
    if (onmessage) this.onmessage = onmessage;
  }

  get id(): number {
    return this.#inner.id;
  }

  set onmessage(fn: ((buf: ArrayBuffer) => void) | null) {
    this.#inner.onmessage = fn;
  }

  get onmessage(): ((buf: ArrayBuffer) => void) | null {
    return this.#inner.onmessage;
  }

  toJSON(): { __channel: number } {
    return this.#inner.toJSON();
  }
}
