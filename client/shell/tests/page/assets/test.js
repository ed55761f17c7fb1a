// The shell's test page: scenarios the window test starts by name; each ends
// with one "report" command carrying what the page saw.
const S = window.__NORBE__;
const report = (data) => S.invoke('report', { data });
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function listen(event, handler) {
  const id = S.transformCallback(handler);
  const eventId = await S.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  return async () => { S.unregisterCallback(id); await S.invoke('plugin:event|unlisten', { event, eventId }); };
}

const scenarios = {
  async load() {
    const css = getComputedStyle(document.body).backgroundColor;
    const index = await (await fetch('/index.html')).text();
    let missing = 'served';
    try { const r = await fetch('/nothing-here.js'); missing = r.ok ? 'served' : 'status ' + r.status; } catch (e) { missing = 'refused'; }
    let upper = 'served';
    try { const r = await fetch('/INDEX.html'); upper = r.ok ? 'served' : 'status ' + r.status; } catch (e) { upper = 'refused'; }
    const frozen = Object.isFrozen(S) && !Object.keys(window).includes('__NORBE_CHANNEL_SINK__');
    report({ title: document.title, css, indexStart: index.slice(0, 15), missing, upper, frozen,
             origin: location.origin, href: location.href });
  },
  async roundtrip() {
    const text = 'quote " backslash \\ tab \t newline \n ü 漢字 😀 \u2028 </script>';
    const echoed = await settle(S.invoke('echo', { text }));
    const nested = await settle(S.invoke('echo', { text: '', extra: [1, { a: null }] }));
    report({ same: !!echoed.ok && echoed.ok.text === text, echoed, nested });
  },
  async errors() {
    report({
      missing: await settle(S.invoke('echo', {})),
      wrongType: await settle(S.invoke('echo', { text: 5 })),
      notFound: await settle(S.invoke('no_such_command')),
      wrongCase: await settle(S.invoke('Echo', { text: 'x' })),
      failing: await settle(S.invoke('fail')),
      refused: await settle(S.invoke('plugin:window|set_title', { title: 'x' })),
      confirm: await settle(S.invoke('plugin:dialog|confirm', { message: 'x' })),
      unimplemented: await settle(S.invoke('plugin:window|title')),
      badListen: await settle(S.invoke('plugin:event|listen', { event: 'x' })),
    });
  },
  async events() {
    const seen = { a: [], b: [] };
    let shapeOk = true;
    let eventIdA = null;
    const stopA = await listen('burst-a', (e) => {
      if (e.event !== 'burst-a' || typeof e.id !== 'number') shapeOk = false;
      eventIdA = e.id;
      seen.a.push(e.payload.i);
    });
    const stopB = await listen('burst-b', (e) => seen.b.push(e.payload.i));
    const done = new Promise((resolve) => { listen('burst-done', () => resolve()); });
    await S.invoke('burst', { n: 3000 });
    await done;
    await stopA();
    await S.invoke('burst', { n: 10 });
    await sleep(300);
    const inOrder = (xs) => xs.every((x, i) => x === i);
    report({ a: seen.a.length, b: seen.b.length, aInOrder: inOrder(seen.a.slice(0, 3000)),
             bInOrder: inOrder(seen.b.slice(0, 3000)), shapeOk, eventIdA, afterUnlisten: seen.a.length });
    stopB();
  },
  async frames(args) {
    const ch = new S.Channel();
    // Scaled into the window, as the viewer's page shows its picture.
    if (args.fit) document.getElementById('c').style.cssText = 'width:100vw;height:100vh;object-fit:contain;display:block';
    const got = [];
    let intact = true;
    ch.onmessage = (buf) => {
      const dv = new DataView(buf);
      const w = dv.getUint32(0, true), h = dv.getUint32(4, true);
      const px = new Uint8Array(buf, 8);
      if (buf.byteLength !== 8 + w * h * 4) intact = false;
      const seq = px[0] | (px[1] << 8) | (px[2] << 16);
      // Every pixel after the first carries (seq + index) & 255.
      for (let i = 4; i < px.length; i += 997) if (px[i] !== ((seq + i) & 255)) { intact = false; break; }
      got.push(seq);
      if (args.draw) {
        const c = document.getElementById('c');
        if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
        c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(buf, 8, w * h * 4), w, h), 0, 0);
      }
      if (args.slowMs) { const t = performance.now(); while (performance.now() - t < args.slowMs); }
    };
    const sent = await S.invoke('frames', { channel: ch, n: args.n, sizes: args.sizes, paced: !!args.paced });
    const last = () => got.length ? got[got.length - 1] : -1;
    for (let i = 0; i < 200 && last() !== sent.n - 1 && got.length < sent.n; i++) await sleep(50);
    const inOrder = got.every((x, i) => i === 0 || x > got[i - 1]);
    report({ received: got.length, last: last(), inOrder, intact, sent });
  },
  async dialog() {
    const replaced = !String(window.alert).includes('[native code]') && !String(window.confirm).includes('[native code]');
    const answer = await settle(S.invoke('plugin:dialog|message', { message: 'hello ü', title: 'Norbe test' }));
    const viaAlert = window.alert('from alert');
    report({ replaced, answer, viaAlert: viaAlert === undefined });
  },
  async navigate() {
    location.href = 'http://127.0.0.1:9/elsewhere';
    await sleep(500);
    const w = window.open('app://localhost/index.html');
    await sleep(300);
    report({ href: location.href, opened: w !== null && w !== undefined });
  },
};

window.runScenario = (name, args) => scenarios[name](args || {}).catch((e) => report({ crashed: String(e) }));
document.getElementById('out').textContent = 'ready';
S.invoke('scenario').then((s) => { if (s) window.runScenario(s.name, s.args); });
