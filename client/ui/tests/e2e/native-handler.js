// Stand-in for what WebKit and the shell put under the real runtime script: the "norbe" message
// handler that answers each command, event delivery through window.__NORBE__._dispatch and
// frames through window.__NORBE_CHANNEL_SINK__, in the shapes the shell uses. Hooks under
// window.__native.
(() => {
  const messages = [];
  const listeners = [];
  let nextEventId = 1;

  const native = {
    // Every posted message as it came: the text and what it parses to.
    messages,
    listeners,
    // cmd -> the reply object the shell would hand back ({ ok } or { err }), or 'reject' when the
    // web view itself fails the message.
    replies: {},
    channel: null,
  };

  function reply(text) {
    const { cmd, args } = JSON.parse(text);
    if (cmd === 'plugin:event|listen') {
      const id = nextEventId++;
      listeners.push({ event: args.event, handler: args.handler, id });
      return { ok: id };
    }
    if (cmd === 'register_video_channel') native.channel = args.channel.__channel;
    return native.replies[cmd] ?? { ok: null };
  }

  window.webkit = {
    messageHandlers: {
      norbe: {
        postMessage(text) {
          messages.push({ text, type: typeof text });
          const r = reply(text);
          if (r === 'reject') return Promise.reject(new Error('the web view refused the message'));
          return Promise.resolve(r);
        },
      },
    },
  };

  native.subscribed = (event) => listeners.some((l) => l.event === event);
  // The shell's own delivery: one script call per listener.
  native.emit = (event, payload) => {
    for (const l of listeners.filter((x) => x.event === event)) {
      window.__NORBE__._dispatch(l.handler, { event, id: l.id, payload });
    }
  };
  native.sendFrame = (w, h, rgb) => {
    const buf = new ArrayBuffer(8 + w * h * 4);
    const v = new DataView(buf);
    v.setUint32(0, w, true);
    v.setUint32(4, h, true);
    for (let i = 0; i < w * h; i++) new Uint8Array(buf, 8 + i * 4, 4).set([...rgb, 255]);
    window.__NORBE_CHANNEL_SINK__(native.channel, buf);
  };
  window.__native = native;
})();
