export type Status =
  | { kind: 'idle' }
  | { kind: 'connecting' }
  | { kind: 'connected'; permissions: Record<string, boolean>; unattended: boolean }
  | { kind: 'error'; message: string }
  | { kind: 'closed' };

/** A status payload is taken whole as long as it carries a textual kind. */
export function isStatus(value: unknown): value is Status {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { kind?: unknown }).kind === 'string'
  );
}

/** The text of a rejected command: the bridge rejects with a plain string. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
