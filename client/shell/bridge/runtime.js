// Injected by the shell at document start: window.__NORBE__ and the channel sink, over WebKit's
// "norbe" message handler.
(() => {
  'use strict';
  if (window.__NORBE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norbe;
  if (!handler) return;
  // Bound now, so later changes to the page's globals cannot intercept commands.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const callbacks = new Map();
  const channels = new Map();
  let nextCallback = 1;
  let nextChannel = 1;

  function invoke(cmd, args = {}) {
    let text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(text).then(
      (reply) => {
        if (reply && typeof reply === 'object') {
          if ('err' in reply) throw String(reply.err);
          if ('ok' in reply) return reply.ok;
        }
        throw 'malformed reply from the shell';
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function _dispatch(id, data) {
    const cb = callbacks.get(id);
    if (!cb) return;
    if (cb.once) callbacks.delete(id);
    try { cb.fn(data); } catch (e) { console.error(e); }
  }

  class Channel {
    constructor() {
      Object.defineProperty(this, 'id', { value: nextChannel++, enumerable: true });
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return { __channel: this.id }; }
  }

  Object.defineProperty(window, '__NORBE_CHANNEL_SINK__', {
    value: (id, buf) => {
      const ch = channels.get(id);
      if (!ch || typeof ch.onmessage !== 'function') return;
      try { ch.onmessage(buf); } catch (e) { console.error(e); }
    },
    enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, '__NORBE__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, _dispatch, Channel }),
    enumerable: false, writable: false, configurable: false,
  });
})();
