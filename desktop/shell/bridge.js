// The page's side of the backend bridge, injected before any page script.
// invoke(cmd, args) answers a promise that rejects with a plain string;
// listen(event, handler) answers a function that ends the subscription.
// The host supplies `window.__TOLVANGER_POST__(message)` before this runs,
// which carries one JSON text to the backend, and calls
// `__TOLVANGER__.receive(json)` back.
(function () {
  "use strict";
  if (window.__TOLVANGER__) return;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var channels = new Map();

  function send(message) {
    window.__TOLVANGER_POST__(JSON.stringify(message));
  }

  // A raw-bytes payload travels as base64 text: the host's transport carries text only.
  function base64(data) {
    var view = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var text = "";
    for (var i = 0; i < view.length; i += 0x8000) text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("command name must be a string");
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var message = { id: id, cmd: cmd };
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = base64(args);
        else message.args = args === undefined ? {} : args;
        send(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = { handler: handler };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
    };
  }

  function channel(onmessage) {
    var id = nextId++;
    channels.set(id, onmessage);
    return { id: id, close: function () { channels.delete(id); } };
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  function acknowledge(n) {
    try {
      send({ ack: n });
    } catch (e) {
      console.error(e);
    }
  }

  // One message from the backend, as a JSON text: a reply, an event, a batch
  // of events (each dispatched on its own, in order) or a channel message.
  function receive(text) {
    var m = JSON.parse(text);
    if (m.id !== undefined) {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(String(m.error));
    } else if (m.event !== undefined) {
      dispatch(m.event, m.payload);
    } else if (m.events !== undefined) {
      try {
        for (var i = 0; i < m.events.length; i++) dispatch(m.events[i].event, m.events[i].payload);
      } finally {
        // The host sends the next batches only once this one is taken.
        if (m.ack !== undefined) acknowledge(m.ack);
      }
    } else if (m.channel !== undefined) {
      var fn = channels.get(m.channel);
      if (fn) fn(m.message);
    }
  }

  Object.defineProperty(window, "__TOLVANGER__", {
    value: Object.freeze({ invoke: invoke, listen: listen, channel: channel, receive: receive }),
    writable: false,
    configurable: false,
  });
  // A page that starts has had no batch: what the host still holds went to
  // the page before this one.
  acknowledge(0);
})();
