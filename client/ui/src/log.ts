export interface LogEntry {
  ts: string;
  line: string;
}

/** Entries kept before the newest one: the log holds at most LOG_KEEP + 1 lines. */
export const LOG_KEEP = 200;

export function appendLog(log: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  return [...log.slice(-LOG_KEEP), entry];
}
