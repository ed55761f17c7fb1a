// Draws every frame of the binary channel and records when it arrived and
// when it was drawn; also times what a fresh buffer per frame would cost.
const S = window.__NORBE__;
window.runBench = async ({ w, h, secs }) => {
  const c = document.getElementById('c');
  c.width = w; c.height = h;
  const ctx = c.getContext('2d');
  const ch = new S.Channel();
  const drawn = [];
  let putMs = 0;
  ch.onmessage = (buf) => {
    const arrived = performance.timeOrigin + performance.now();
    const dv = new DataView(buf);
    const fw = dv.getUint32(0, true), fh = dv.getUint32(4, true);
    if (c.width !== fw || c.height !== fh) { c.width = fw; c.height = fh; }
    const t = performance.now();
    ctx.putImageData(new ImageData(new Uint8ClampedArray(buf, 8, fw * fh * 4), fw, fh), 0, 0);
    putMs += performance.now() - t;
    drawn.push([dv.getUint32(8, true), arrived, performance.timeOrigin + performance.now()]);
  };
  await S.invoke('start', { channel: ch, w, h, secs });
  await new Promise((r) => setTimeout(r, 300));
  // A new buffer of the frame's size filled from another one, per frame.
  const src = new Uint8Array(8 + w * h * 4).fill(7);
  const fresh = [];
  for (let i = 0; i < 15; i++) {
    const t = performance.now();
    new Uint8Array(src.length).set(src);
    fresh.push(performance.now() - t);
  }
  fresh.sort((a, b) => a - b);
  await S.invoke('done', { drawn, putMs: drawn.length ? putMs / drawn.length : 0, freshMs: fresh[7] });
};
