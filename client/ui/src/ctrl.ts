// Control messages for the host: pointer mapping, button masks, key usages and the JSON texts.

function runOf(codes: readonly string[], first: number): [string, number][] {
  return codes.map((code, i) => [code, first + i]);
}

const letters = Array.from({ length: 26 }, (_, i) => 'Key' + String.fromCharCode(65 + i));
const digits = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '0'].map((d) => 'Digit' + d);
const fkeys = Array.from({ length: 12 }, (_, i) => 'F' + (i + 1));

/** KeyboardEvent.code to the USB HID Keyboard/Keypad page (0x07) usage ID. */
export const CODE_TO_HID: ReadonlyMap<string, number> = new Map([
  ...runOf(letters, 0x04),
  ...runOf(digits, 0x1e),
  ...runOf(
    ['Enter', 'Escape', 'Backspace', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash'],
    0x28,
  ),
  // 0x32 (non-US hash) has no code of its own here.
  ...runOf(['Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash', 'CapsLock'], 0x33),
  ...runOf(fkeys, 0x3a),
  ...runOf(
    ['Insert', 'Home', 'PageUp', 'Delete', 'End', 'PageDown', 'ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp'],
    0x49,
  ),
  ...runOf(
    ['ControlLeft', 'ShiftLeft', 'AltLeft', 'MetaLeft', 'ControlRight', 'ShiftRight', 'AltRight', 'MetaRight'],
    0xe0,
  ),
]);

/** MouseEvent.button (0 main, 1 auxiliary, 2 secondary) to the bit of "buttons". */
export const DOM_BTN_MASK: readonly number[] = Object.freeze([1, 4, 2]);

export function buttonBit(button: number): number {
  return Number.isInteger(button) && button >= 0 && button < DOM_BTN_MASK.length ? DOM_BTN_MASK[button] : 0;
}

// JSON.stringify already writes -0 as 0; this keeps the value itself clean too.
function num(v: number): number {
  return v === 0 ? 0 : v;
}

export function mouseMessage(x: number, y: number, buttons: number, down: boolean): string {
  return JSON.stringify({ type: 'mouse', x: num(x), y: num(y), buttons, down });
}

/** One wheel event; 100 delta units make one step, upwards positive. */
export function scrollMessage(deltaX: number, deltaY: number): string {
  return JSON.stringify({ type: 'scroll', dx: num(deltaX / 100), dy: num(-deltaY / 100) });
}

export function keyMessage(usage: number, down: boolean): string {
  return JSON.stringify({ type: 'key', usage, down });
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface CanvasBox {
  width: number;
  height: number;
  getBoundingClientRect(): Rect;
}

/** Where the picture sits inside the canvas's box under object-fit: contain, centred. */
export function contentRect(el: CanvasBox): Rect {
  const b = el.getBoundingClientRect();
  const css = { left: b.left, top: b.top, width: b.width, height: b.height };
  if (el.width === 0 || el.height === 0) return css;
  const canvasAR = el.width / el.height;
  const cssAR = css.width / css.height;
  if (canvasAR > cssAR) {
    const h = css.width / canvasAR;
    return { left: css.left, top: css.top + (css.height - h) / 2, width: css.width, height: h };
  }
  const w = css.height * canvasAR;
  return { left: css.left + (css.width - w) / 2, top: css.top, width: w, height: css.height };
}

export interface Point {
  x: number;
  y: number;
}

/** The pointer as fractions of the shown picture, edges included; null outside it. */
export function pointerOnPicture(
  canvas: CanvasBox | null,
  e: { clientX: number; clientY: number },
): Point | null {
  if (!canvas) return null;
  const rect = contentRect(canvas);
  // A box without area (hidden, collapsed) has no picture to point at.
  if (!(rect.width > 0 && rect.height > 0)) return null;
  const x = (e.clientX - rect.left) / rect.width;
  const y = (e.clientY - rect.top) / rect.height;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}
