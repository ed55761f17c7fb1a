import { describe, expect, it } from 'vitest';
import {
  CODE_TO_HID,
  DOM_BTN_MASK,
  buttonBit,
  contentRect,
  keyMessage,
  mouseMessage,
  pointerOnPicture,
  scrollMessage,
  type CanvasBox,
} from '../../src/ctrl';

function canvas(pxW: number, pxH: number, left: number, top: number, width: number, height: number): CanvasBox {
  return { width: pxW, height: pxH, getBoundingClientRect: () => ({ left, top, width, height }) };
}

describe('CODE_TO_HID', () => {
  it('has the 83 keys of the table', () => {
    expect(CODE_TO_HID.size).toBe(83);
  });

  it.each([
    ['KeyA', 0x04],
    ['KeyZ', 0x1d],
    ['Digit1', 0x1e],
    ['Digit9', 0x26],
    ['Digit0', 0x27],
    ['Enter', 0x28],
    ['Escape', 0x29],
    ['Space', 0x2c],
    ['Backslash', 0x31],
    ['Semicolon', 0x33],
    ['CapsLock', 0x39],
    ['F1', 0x3a],
    ['F12', 0x45],
    ['Insert', 0x49],
    ['Delete', 0x4c],
    ['ArrowRight', 0x4f],
    ['ArrowUp', 0x52],
    ['ControlLeft', 0xe0],
    ['MetaLeft', 0xe3],
    ['MetaRight', 0xe7],
  ])('%s is usage %i', (code, usage) => {
    expect(CODE_TO_HID.get(code)).toBe(usage);
  });

  it.each([
    'NumpadEnter', 'Numpad1', 'NumLock', 'PrintScreen', 'ScrollLock', 'Pause', 'ContextMenu',
    'IntlBackslash', 'IntlRo', 'IntlYen', 'F13', 'AudioVolumeUp', '', 'keya', 'toString', 'constructor',
  ])('%j has no entry', (code) => {
    expect(CODE_TO_HID.get(code)).toBeUndefined();
  });

  it('has no usage twice and skips 0x32', () => {
    const usages = [...CODE_TO_HID.values()];
    expect(new Set(usages).size).toBe(usages.length);
    expect(usages).not.toContain(0x32);
  });
});

describe('mouse buttons', () => {
  it('maps main, auxiliary and secondary to 1, 4, 2 and the rest to none', () => {
    expect(DOM_BTN_MASK).toEqual([1, 4, 2]);
    expect([0, 1, 2, 3, 4, -1, 1.5, NaN].map(buttonBit)).toEqual([1, 4, 2, 0, 0, 0, 0, 0]);
  });
});

describe('control messages', () => {
  it.each([
    [mouseMessage(0.5, 0.25, 1, true), '{"type":"mouse","x":0.5,"y":0.25,"buttons":1,"down":true}'],
    [mouseMessage(0, 1, 0, false), '{"type":"mouse","x":0,"y":1,"buttons":0,"down":false}'],
    [mouseMessage(-0, -0, 0, false), '{"type":"mouse","x":0,"y":0,"buttons":0,"down":false}'],
    [mouseMessage(5e-7, 1 / 3, 7, true), '{"type":"mouse","x":5e-7,"y":0.3333333333333333,"buttons":7,"down":true}'],
    [scrollMessage(0, 100), '{"type":"scroll","dx":0,"dy":-1}'],
    [scrollMessage(0, -100), '{"type":"scroll","dx":0,"dy":1}'],
    [scrollMessage(50, 0), '{"type":"scroll","dx":0.5,"dy":0}'],
    [scrollMessage(-0, -0), '{"type":"scroll","dx":0,"dy":0}'],
    [scrollMessage(-3, 53), '{"type":"scroll","dx":-0.03,"dy":-0.53}'],
    [keyMessage(4, true), '{"type":"key","usage":4,"down":true}'],
    [keyMessage(224, false), '{"type":"key","usage":224,"down":false}'],
  ])('%s', (got, want) => {
    expect(got).toBe(want);
  });
});

describe('contentRect', () => {
  it.each([
    // pixel size, box: expected picture rect
    ['same ratio, no bars', [1920, 1080], [10, 20, 1280, 720], [10, 20, 1280, 720]],
    ['pillarbox 1280x1024', [1280, 1024], [0, 0, 1280, 720], [190, 0, 900, 720]],
    ['letterbox 2560x1080', [2560, 1080], [0, 0, 1280, 720], [0, 90, 1280, 540]],
    ['zero pixel width', [0, 1080], [5, 6, 100, 50], [5, 6, 100, 50]],
    ['zero pixel height', [1920, 0], [5, 6, 100, 50], [5, 6, 100, 50]],
  ])('%s', (_name, [pw, ph], [l, t, w, h], [el, et, ew, eh]) => {
    const r = contentRect(canvas(pw, ph, l, t, w, h));
    expect([r.left, r.top, r.width, r.height]).toEqual([el, et, ew, eh]);
  });
});

describe('pointer over the picture', () => {
  const wide = canvas(1920, 1080, 0, 0, 1280, 720);
  const pillar = canvas(1280, 1024, 0, 0, 1280, 720);

  it.each([
    ['centre', wide, 640, 360, { x: 0.5, y: 0.5 }],
    ['top left corner', wide, 0, 0, { x: 0, y: 0 }],
    ['bottom right edge', wide, 1280, 720, { x: 1, y: 1 }],
    ['just past the right edge', wide, 1280.5, 360, null],
    ['just above', wide, 640, -0.01, null],
    ['pillarbox left edge', pillar, 190, 0, { x: 0, y: 0 }],
    ['pillarbox picture middle', pillar, 640, 180, { x: 0.5, y: 0.25 }],
    ['pillarbox right edge', pillar, 1090, 720, { x: 1, y: 1 }],
    ['pillarbox left bar', pillar, 100, 300, null],
    ['pillarbox right bar', pillar, 1100, 300, null],
  ])('%s', (_name, el, clientX, clientY, want) => {
    expect(pointerOnPicture(el, { clientX, clientY })).toEqual(want);
  });

  it('gives nothing without a canvas or for a box without area', () => {
    expect(pointerOnPicture(null, { clientX: 0, clientY: 0 })).toBeNull();
    expect(pointerOnPicture(canvas(1920, 1080, 0, 0, 0, 0), { clientX: 0, clientY: 0 })).toBeNull();
    expect(pointerOnPicture(canvas(0, 0, 0, 0, 0, 0), { clientX: 0, clientY: 0 })).toBeNull();
  });
});
