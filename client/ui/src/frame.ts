export interface FrameSize {
  w: number;
  h: number;
}

export interface FrameCanvas {
  width: number;
  height: number;
  getContext(kind: '2d'): { putImageData(img: ImageData, dx: number, dy: number): void } | null;
}

/** The page state a frame reads and writes. */
export interface FrameState {
  readonly canvas: FrameCanvas | null;
  frameSize: FrameSize | null;
  frameCount: number;
}

const HEADER = 8;

/** Checks one FrameMessage (u32 LE width, u32 LE height, RGBA rows) and paints it. */
export function renderFrame(buf: ArrayBuffer, state: FrameState): void {
  const canvas = state.canvas;
  if (!canvas) return;
  if (buf.byteLength < HEADER) return;
  const view = new DataView(buf);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  // Double arithmetic: 65536 x 65536 must not wrap to 0 and pass.
  const expected = HEADER + width * height * 4;
  if (buf.byteLength !== expected) {
    console.warn(`frame size mismatch: got ${buf.byteLength}, expected ${expected}`);
    return;
  }
  // An empty picture has nothing to draw; ImageData would refuse it anyway.
  if (width === 0 || height === 0) return;
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const size = state.frameSize;
  if (!size || size.w !== width || size.h !== height) {
    state.frameSize = { w: width, h: height };
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  try {
    const pixels = new Uint8ClampedArray(buf, HEADER, width * height * 4);
    ctx.putImageData(new ImageData(pixels, width, height), 0, 0);
  } catch (err) {
    // Beyond what this web view's canvas can hold; the next picture is handled as usual.
    console.warn('frame not drawn', err);
    return;
  }
  state.frameCount += 1;
}
