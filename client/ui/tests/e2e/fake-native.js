// Stand-in for the shell's injected window.__NORBE__, with hooks for the tests under window.__fake.
(() => {
  const calls = [];
  const callbacks = new Map();
  const channels = new Map();
  const listeners = new Map();
  const held = new Map();
  let nextCallback = 1;
  let nextChannel = 1;
  let nextEventId = 1;

  const fake = {
    calls,
    channels,
    listeners,
    // cmd -> { err: text } | { ok: value } | { hold: true }
    responses: {},
    // cmd -> function(args), run once the call is recorded: how a test's native side acts on it.
    onInvoke: {},
    events: [],
  };

  function answer(cmd) {
    const r = fake.responses[cmd];
    if (r && r.hold) return new Promise((resolve, reject) => held.set(cmd, { resolve, reject }));
    if (r && 'err' in r) return Promise.reject(r.err);
    return Promise.resolve(r && 'ok' in r ? r.ok : null);
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }

  const native = {
    invoke(cmd, args = {}) {
      const json = JSON.parse(JSON.stringify(args));
      calls.push({ cmd, args: json, canvas: document.getElementById('remote-canvas') !== null, at: performance.now() });
      if (fake.onInvoke[cmd]) fake.onInvoke[cmd](json);
      if (cmd === 'plugin:event|listen') {
        const eventId = nextEventId++;
        if (!listeners.has(json.event)) listeners.set(json.event, []);
        listeners.get(json.event).push({ eventId, handler: json.handler });
        return Promise.resolve(eventId);
      }
      if (cmd === 'plugin:event|unlisten') {
        const list = listeners.get(json.event) || [];
        listeners.set(json.event, list.filter((l) => l.eventId !== json.eventId));
        return Promise.resolve(null);
      }
      return answer(cmd);
    },
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    _dispatch(id, data) {
      const cb = callbacks.get(id);
      if (!cb) return;
      if (cb.once) callbacks.delete(id);
      cb.fn(data);
    },
    Channel,
  };

  Object.defineProperty(window, '__NORBE_CHANNEL_SINK__', {
    value(id, buf) {
      const ch = channels.get(id);
      if (ch && ch.onmessage) ch.onmessage(buf);
    },
    enumerable: false,
  });

  fake.commands = () => calls.filter((c) => !c.cmd.startsWith('plugin:')).map((c) => c.cmd);
  fake.ctrl = () => calls.filter((c) => c.cmd === 'send_ctrl').map((c) => c.args.json);
  fake.subscribed = (event) => (listeners.get(event) || []).length > 0;
  fake.emit = (event, payload) => {
    for (const l of listeners.get(event) || []) native._dispatch(l.handler, { event, id: l.eventId, payload });
  };
  fake.release = (cmd, err) => {
    const h = held.get(cmd);
    held.delete(cmd);
    if (err === undefined) h.resolve(null);
    else h.reject(err);
  };
  // One FrameMessage; pixel i gets the colour rgba(i, 2i, 3i, 255) unless a colour is given.
  fake.frame = (w, h, opts = {}) => {
    const size = opts.length ?? 8 + w * h * 4;
    const buf = new ArrayBuffer(size);
    const v = new DataView(buf);
    if (size >= 8) {
      v.setUint32(0, w, true);
      v.setUint32(4, h, true);
    }
    const px = new Uint8Array(buf);
    for (let i = 0; 8 + i * 4 + 3 < size; i++) {
      const c = opts.rgb ?? [i & 255, (2 * i) & 255, (3 * i) & 255];
      px.set([c[0], c[1], c[2], 255], 8 + i * 4);
    }
    return buf;
  };
  fake.sendFrame = (w, h, opts) => {
    for (const id of channels.keys()) window.__NORBE_CHANNEL_SINK__(id, fake.frame(w, h, opts));
  };

  // The events themselves are kept: defaultPrevented can be read once their dispatch has ended.
  for (const type of ['keydown', 'keyup', 'wheel', 'contextmenu', 'mousedown', 'mouseup']) {
    window.addEventListener(type, (e) => fake.events.push(e), { capture: true, passive: true });
  }
  fake.prevented = (type) =>
    fake.events.filter((e) => e.type === type).map((e) => ({ code: e.code, prevented: e.defaultPrevented }));

  window.__NORBE__ = Object.freeze(native);
  window.__fake = fake;
})();
