export type Status =
  | { kind: 'idle' }
  | { kind: 'connecting' }
  | { kind: 'connected'; permissions: Record<string, boolean>; unattended: boolean }
  | { kind: 'error'; message: string }
  | { kind: 'closed' };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * The status a "norbe://status" payload carries, or null when the payload is not one: an unknown
 * kind, or a field of its kind missing or of the wrong type. Only the kind's own fields are kept.
 */
export function parseStatus(value: unknown): Status | null {
  if (!isRecord(value)) return null;
  switch (value.kind) {
    case 'idle':
    case 'connecting':
    case 'closed':
      return { kind: value.kind };
    case 'error':
      return typeof value.message === 'string' ? { kind: 'error', message: value.message } : null;
    case 'connected': {
      const { permissions, unattended } = value;
      if (!isRecord(permissions) || typeof unattended !== 'boolean') return null;
      if (!Object.values(permissions).every((granted) => typeof granted === 'boolean')) return null;
      return { kind: 'connected', permissions: { ...permissions } as Record<string, boolean>, unattended };
    }
    default:
      return null;
  }
}
