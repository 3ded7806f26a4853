import { scaled } from "./wait.mjs";

// A bridge message's text as JSON; null for one that is not.
export function parse(text) {
  try {
    return JSON.parse(String(text));
  } catch {
    return null;
  }
}

// Resolves with the first value `probe` answers truthy, checked every 50 ms;
// fails with `what` after `timeoutMs` (at the suite's wait factor).
export async function until(probe, timeoutMs = 60_000, what = () => "the awaited bridge message did not come") {
  const end = Date.now() + scaled(timeoutMs);
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(what());
    await new Promise((r) => setTimeout(r, 50));
  }
}

// What a page and the host say to each other over the bridge's WebSocket:
// every request the page sends ({id, cmd, args}) and every message it gets
// back (replies {id, ok, value|error}, events {event, payload}), in order. A
// batch of events ({events: [...]}, one frame) is recorded event by event, as
// the page's bridge dispatches it.
export function recordTraffic(page) {
  const sent = [];
  const received = [];
  // When each message went or came and on which socket (a reload opens a
  // new one, whose ids start again), kept beside the messages themselves.
  const meta = new Map();
  let sockets = 0;
  page.on("websocket", (ws) => {
    const socket = ++sockets;
    ws.on("framesent", ({ payload }) => {
      const m = parse(payload);
      if (m) {
        meta.set(m, { at: Date.now(), socket });
        sent.push(m);
      }
    });
    ws.on("framereceived", ({ payload }) => {
      const m = parse(payload);
      if (!m) return;
      const stamp = { at: Date.now(), socket };
      for (const one of Array.isArray(m.events) ? m.events : [m]) {
        meta.set(one, stamp);
        received.push(one);
      }
    });
  });
  return {
    sent,
    received,
    calls: (cmd) => sent.filter((m) => m.cmd === cmd),
    reply: (request) => received.find((m) => m.id === request.id && m.ok !== undefined),
    /** When a recorded message went or came. */
    at: (m) => meta.get(m)?.at,
    // Every command the page invoked, in order: its name, its arguments, when
    // it was sent and when its reply came (null while there is none).
    log() {
      return sent
        .filter((m) => m.cmd !== undefined)
        .map((m) => {
          const { at, socket } = meta.get(m);
          const answer = received.find((r) => r.id === m.id && r.ok !== undefined && meta.get(r).socket === socket);
          return { cmd: m.cmd, args: m.args ?? {}, at, done: answer ? meta.get(answer).at : null };
        });
    },
    // Resolves with the first value `probe` answers truthy, checked as messages arrive.
    until: (probe, timeoutMs) => until(probe, timeoutMs),
  };
}
