// Draws every frame of the binary channel and records when it was drawn.
const S = window.__NORBE__;
window.runBench = async ({ w, h, secs }) => {
  const c = document.getElementById('c');
  c.width = w; c.height = h;
  const ctx = c.getContext('2d');
  const ch = new S.Channel();
  const drawn = [];
  let putMs = 0;
  ch.onmessage = (buf) => {
    const dv = new DataView(buf);
    const fw = dv.getUint32(0, true), fh = dv.getUint32(4, true);
    const t = performance.now();
    ctx.putImageData(new ImageData(new Uint8ClampedArray(buf, 8, fw * fh * 4), fw, fh), 0, 0);
    putMs += performance.now() - t;
    drawn.push([dv.getUint32(8, true), performance.timeOrigin + performance.now()]);
  };
  await S.invoke('start', { channel: ch, w, h, secs });
  await new Promise((r) => setTimeout(r, 300));
  await S.invoke('done', { drawn, putMs: drawn.length ? putMs / drawn.length : 0 });
};
