import { describe, expect, it } from 'vitest';
import { formatHostId, hostIdDigits } from '../../src/hostId';
import { appendLog, type LogEntry } from '../../src/log';

describe('host ID field', () => {
  it.each([
    ['', '', ''],
    ['1', '1', '1'],
    ['123', '123', '123'],
    ['1234', '1234', '123 4'],
    ['123456', '123456', '123 456'],
    ['1234567', '1234567', '123 456 7'],
    ['123456789', '123456789', '123 456 789'],
    ['1234567890', '123456789', '123 456 789'],
    ['  12a-3 4 5\t6bc789 00', '123456789', '123 456 789'],
    ['123 456 78', '12345678', '123 456 78'],
    ['abc', '', ''],
    // Non-ASCII digits are not host-ID digits.
    ['١٢٣４５６', '', ''],
  ])('%j keeps %j and shows %j', (typed, held, shown) => {
    expect(hostIdDigits(typed)).toBe(held);
    expect(formatHostId(typed)).toBe(shown);
    expect(formatHostId(shown)).toBe(shown);
  });
});

describe('log', () => {
  const entry = (i: number): LogEntry => ({ ts: '10:00:00', line: `line ${i}` });

  it('keeps the newest 200 plus the new line, oldest first', () => {
    let log: LogEntry[] = [];
    for (let i = 0; i < 201; i++) log = appendLog(log, entry(i));
    expect(log).toHaveLength(201);
    expect(log[0].line).toBe('line 0');
    log = appendLog(log, entry(201));
    expect(log).toHaveLength(201);
    expect(log[0].line).toBe('line 1');
    expect(log[200].line).toBe('line 201');
  });

  it('keeps equal lines as separate entries', () => {
    const log = appendLog(appendLog([], entry(1)), entry(1));
    expect(log).toEqual([entry(1), entry(1)]);
  });
});
