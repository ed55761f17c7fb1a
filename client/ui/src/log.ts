export interface LogEntry {
  ts: string;
  line: string;
}

/** Entries kept before the newest one: the log holds at most LOG_KEEP + 1 lines. */
export const LOG_KEEP = 200;

/**
 * The log after `added`, in order: the same as appending each entry in turn, where each one keeps
 * the newest LOG_KEEP entries before it.
 */
export function appendLines(log: readonly LogEntry[], added: readonly LogEntry[]): LogEntry[] {
  const limit = LOG_KEEP + 1;
  if (added.length >= limit) return added.slice(-limit);
  return [...log.slice(Math.max(0, log.length + added.length - limit)), ...added];
}

/**
 * Lines that arrived since the log was last shown. It never holds much more than the log can
 * show, however long the page waits to take them.
 */
export class PendingLog {
  #entries: LogEntry[] = [];

  get size(): number {
    return this.#entries.length;
  }

  push(entry: LogEntry): void {
    this.#entries.push(entry);
    // Trimmed now and then rather than at every line, so that a push stays cheap.
    if (this.#entries.length >= 2 * (LOG_KEEP + 1)) this.#entries = this.#entries.slice(-(LOG_KEEP + 1));
  }

  /** `log` with the pending lines appended; the pending lines are then gone. */
  takeInto(log: readonly LogEntry[]): LogEntry[] {
    const next = appendLines(log, this.#entries);
    this.#entries = [];
    return next;
  }
}
