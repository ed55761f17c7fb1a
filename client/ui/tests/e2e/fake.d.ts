// Types of the test stand-in (fake-native.js) as seen from page.evaluate callbacks.
interface FakeNative {
  calls: { cmd: string; args: Record<string, unknown>; canvas: boolean }[];
  channels: Map<number, { id: number; onmessage: ((b: ArrayBuffer) => void) | null }>;
  responses: Record<string, { err: string } | { ok: unknown } | { hold: true }>;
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
