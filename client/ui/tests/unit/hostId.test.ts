import { describe, expect, it } from 'vitest';
import { formatHostId, hostIdDigits } from '../../src/hostId';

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
