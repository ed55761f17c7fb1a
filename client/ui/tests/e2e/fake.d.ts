// Types of the test stand-in (fake-native.js) as seen from page.evaluate callbacks.
interface FakeNative {
  // `at`: performance.now() when the call was made.
  calls: { cmd: string; args: Record<string, unknown>; canvas: boolean; at: number }[];
  channels: Map<number, { id: number; onmessage: ((b: ArrayBuffer) => void) | null }>;
  responses: Record<string, { err: string } | { ok: unknown } | { hold: true }>;
  onInvoke: Record<string, (args: Record<string, unknown>) => void>;
  commands(): string[];
  ctrl(): string[];
  subscribed(event: string): boolean;
  emit(event: string, payload: unknown): void;
  release(cmd: string, err?: string): void;
  frame(w: number, h: number, opts?: { length?: number; rgb?: [number, number, number] }): ArrayBuffer;
  sendFrame(w: number, h: number, opts?: { length?: number; rgb?: [number, number, number] }): void;
  prevented(type: string): { code: string; prevented: boolean }[];
}

interface Window {
  __fake: FakeNative;
}
