import { describe, expect, it } from 'vitest';
import { appendLines, LOG_KEEP, PendingLog, type LogEntry } from '../../src/log';

const entry = (i: number): LogEntry => ({ ts: '10:00:00', line: `line ${i}` });
const range = (from: number, to: number) => Array.from({ length: to - from }, (_, k) => entry(from + k));

// One line at a time, as the page took them before they were batched.
function oneByOne(log: LogEntry[], added: LogEntry[]): LogEntry[] {
  for (const e of added) log = [...log.slice(-LOG_KEEP), e];
  return log;
}

describe('log', () => {
  it('keeps the newest 200 plus the new line, oldest first', () => {
    let log = appendLines([], range(0, 201));
    expect(log).toHaveLength(201);
    expect(log[0].line).toBe('line 0');
    log = appendLines(log, [entry(201)]);
    expect(log).toHaveLength(201);
    expect(log[0].line).toBe('line 1');
    expect(log[200].line).toBe('line 201');
  });

  it('keeps equal lines as separate entries', () => {
    expect(appendLines(appendLines([], [entry(1)]), [entry(1)])).toEqual([entry(1), entry(1)]);
  });

  it.each([
    [0, 0],
    [0, 1],
    [5, 3],
    [150, 51],
    [150, 52],
    [201, 1],
    [201, 200],
    [201, 201],
    [30, 10_000],
  ])('a log of %i lines with %i more shows what one line at a time would', (had, more) => {
    const log = range(0, had);
    const added = range(had, had + more);
    expect(appendLines(log, added)).toEqual(oneByOne(log, added));
  });

  it('holds pending lines in order, bounded, and hands them over once', () => {
    const pending = new PendingLog();
    const shown = range(0, 10);
    for (const e of range(10, 10_010)) {
      pending.push(e);
      expect(pending.size).toBeLessThan(2 * (LOG_KEEP + 1));
    }
    const log = pending.takeInto(shown);
    expect(log).toEqual(range(9_809, 10_010));
    expect(pending.size).toBe(0);
    expect(pending.takeInto(log)).toEqual(log);
    pending.push(entry(1));
    pending.push(entry(1));
    expect(pending.takeInto([])).toEqual([entry(1), entry(1)]);
  });
});
