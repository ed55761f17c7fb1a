// Types of the stand-in under the real runtime script (native-handler.js).
interface NativeHandlerStandIn {
  messages: { text: unknown; type: string }[];
  listeners: { event: string; handler: number; id: number }[];
  replies: Record<string, { ok: unknown } | { err: unknown } | Record<string, never> | 'reject'>;
  channel: number | null;
  subscribed(event: string): boolean;
  emit(event: string, payload: unknown): void;
  sendFrame(w: number, h: number, rgb: [number, number, number]): void;
}

interface Window {
  __native: NativeHandlerStandIn;
}
