import { describe, expect, it } from 'vitest';
import { parseStatus } from '../../src/status';

const PERMISSIONS = { view: true, control: true, audio: false };

describe('parseStatus', () => {
  it.each([
    [{ kind: 'idle' }, { kind: 'idle' }],
    [{ kind: 'connecting', extra: 1 }, { kind: 'connecting' }],
    [{ kind: 'closed' }, { kind: 'closed' }],
    [{ kind: 'error', message: 'lookup host: not online' }, { kind: 'error', message: 'lookup host: not online' }],
    [{ kind: 'error', message: '' }, { kind: 'error', message: '' }],
    [
      { kind: 'connected', permissions: PERMISSIONS, unattended: true, extra: 'x' },
      { kind: 'connected', permissions: PERMISSIONS, unattended: true },
    ],
    [
      { kind: 'connected', permissions: {}, unattended: false },
      { kind: 'connected', permissions: {}, unattended: false },
    ],
  ])('takes %j as %j', (payload, status) => {
    expect(parseStatus(payload)).toEqual(status);
  });

  it.each([
    null,
    'connected',
    [{ kind: 'idle' }],
    {},
    { kind: 'Idle' },
    { kind: 'paused' },
    { kind: 7 },
    { kind: 'error' },
    { kind: 'error', message: 42 },
    { kind: 'connected', unattended: false },
    { kind: 'connected', permissions: null, unattended: false },
    { kind: 'connected', permissions: [true], unattended: false },
    { kind: 'connected', permissions: { view: 'yes' }, unattended: false },
    { kind: 'connected', permissions: { view: true } },
    { kind: 'connected', permissions: { view: true }, unattended: 'false' },
  ])('refuses %j', (payload) => {
    expect(parseStatus(payload)).toBeNull();
  });

  it('keeps the permissions in payload order', () => {
    const status = parseStatus({ kind: 'connected', permissions: { view: true, audio: true, unattended: false }, unattended: false });
    expect(status?.kind === 'connected' && Object.entries(status.permissions)).toEqual([
      ['view', true],
      ['audio', true],
      ['unattended', false],
    ]);
  });
});
