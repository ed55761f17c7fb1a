import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderFrame, type FrameCanvas, type FrameState } from '../../src/frame';

class FakeImageData {
  constructor(
    readonly data: Uint8ClampedArray,
    readonly width: number,
    readonly height: number,
  ) {
    if (data.length !== width * height * 4) throw new RangeError('bad ImageData');
  }
}

interface Put {
  img: FakeImageData;
  x: number;
  y: number;
}

function fakeCanvas(withContext = true) {
  const puts: Put[] = [];
  let resizes = 0;
  let w = 1920;
  let h = 1080;
  const canvas: FrameCanvas = {
    get width() {
      return w;
    },
    set width(v) {
      w = v;
      resizes++;
    },
    get height() {
      return h;
    },
    set height(v) {
      h = v;
      resizes++;
    },
    getContext: () =>
      withContext ? { putImageData: (img, x, y) => puts.push({ img: img as unknown as FakeImageData, x, y }) } : null,
  };
  return { canvas, puts, resizes: () => resizes };
}

function frame(w: number, h: number, extra = 0): ArrayBuffer {
  const buf = new ArrayBuffer(8 + w * h * 4 + extra);
  const v = new DataView(buf);
  v.setUint32(0, w, true);
  v.setUint32(4, h, true);
  for (let i = 8; i < buf.byteLength; i++) v.setUint8(i, i & 0xff);
  return buf;
}

function stateFor(canvas: FrameCanvas | null): FrameState {
  return { canvas, frameSize: null, frameCount: 0 };
}

describe('renderFrame', () => {
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.stubGlobal('ImageData', FakeImageData);
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('draws a 1920x1080 picture in place without resizing the canvas', () => {
    const f = fakeCanvas();
    const s = stateFor(f.canvas);
    const buf = frame(1920, 1080);
    renderFrame(buf, s);
    expect(f.resizes()).toBe(0);
    expect(s.frameSize).toEqual({ w: 1920, h: 1080 });
    expect(s.frameCount).toBe(1);
    expect(f.puts).toHaveLength(1);
    const { img, x, y } = f.puts[0];
    expect([x, y, img.width, img.height]).toEqual([0, 0, 1920, 1080]);
    // A view of the received bytes, not a copy.
    expect(img.data.buffer).toBe(buf);
    expect(img.data.byteOffset).toBe(8);
    expect(img.data[0]).toBe(8);
  });

  it('resizes on a size change only and keeps frameSize while the size holds', () => {
    const f = fakeCanvas();
    const s = stateFor(f.canvas);
    renderFrame(frame(4, 2), s);
    const first = s.frameSize;
    renderFrame(frame(4, 2), s);
    expect(s.frameSize).toBe(first);
    expect([f.canvas.width, f.canvas.height, f.resizes()]).toEqual([4, 2, 2]);
    renderFrame(frame(2, 3), s);
    expect([f.canvas.width, f.canvas.height, f.resizes()]).toEqual([2, 3, 4]);
    expect(s.frameSize).toEqual({ w: 2, h: 3 });
    expect(s.frameCount).toBe(3);
  });

  it.each([
    ['one byte too many', frame(2, 2, 1), 'frame size mismatch: got 25, expected 24'],
    ['one byte short', frame(2, 2, -1), 'frame size mismatch: got 23, expected 24'],
    ['65536x65536 header alone', header(65536, 65536), 'frame size mismatch: got 8, expected 17179869192'],
    ['largest header', header(0xffffffff, 0xffffffff), `frame size mismatch: got 8, expected ${8 + 0xffffffff * 0xffffffff * 4}`],
  ])('drops %s with a warning', (_name, buf, text) => {
    const f = fakeCanvas();
    const s = stateFor(f.canvas);
    renderFrame(buf, s);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(text);
    expect([s.frameSize, s.frameCount, f.puts.length, f.resizes()]).toEqual([null, 0, 0, 0]);
  });

  it.each([0, 1, 7])('ignores a %i-byte message silently', (n) => {
    const f = fakeCanvas();
    const s = stateFor(f.canvas);
    renderFrame(new ArrayBuffer(n), s);
    expect(warn).not.toHaveBeenCalled();
    expect([s.frameSize, s.frameCount, f.puts.length]).toEqual([null, 0, 0]);
  });

  it('draws nothing for an empty picture and goes on with the next', () => {
    const f = fakeCanvas();
    const s = stateFor(f.canvas);
    renderFrame(header(0, 5), s);
    renderFrame(header(7, 0), s);
    expect([s.frameSize, s.frameCount, f.puts.length, f.resizes()]).toEqual([null, 0, 0, 0]);
    renderFrame(frame(1, 1), s);
    expect(s.frameCount).toBe(1);
  });

  it('drops frames while there is no canvas, and does not count without a 2D context', () => {
    const none = stateFor(null);
    renderFrame(frame(2, 2), none);
    expect([none.frameSize, none.frameCount]).toEqual([null, 0]);

    const f = fakeCanvas(false);
    const s = stateFor(f.canvas);
    renderFrame(frame(2, 2), s);
    expect(s.frameSize).toEqual({ w: 2, h: 2 });
    expect(s.frameCount).toBe(0);
    expect(warn).not.toHaveBeenCalled();
  });
});

function header(w: number, h: number): ArrayBuffer {
  const buf = new ArrayBuffer(8);
  const v = new DataView(buf);
  v.setUint32(0, w, true);
  v.setUint32(4, h, true);
  return buf;
}
