// What a page and the host say to each other over the bridge's WebSocket:
// every request the page sends ({id, cmd, args}) and every message it gets
// back (replies {id, ok, value|error}, events {event, payload}), in order.
export function recordTraffic(page) {
  const sent = [];
  const received = [];
  const parse = (payload) => {
    try {
      return JSON.parse(String(payload));
    } catch {
      return null;
    }
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      const m = parse(payload);
      if (m) sent.push(m);
    });
    ws.on("framereceived", ({ payload }) => {
      const m = parse(payload);
      if (m) received.push(m);
    });
  });
  return {
    sent,
    received,
    calls: (cmd) => sent.filter((m) => m.cmd === cmd),
    reply: (request) => received.find((m) => m.id === request.id && m.ok !== undefined),
    // Resolves with the first value `probe` answers truthy, checked as messages arrive.
    async until(probe, timeoutMs = 60_000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const v = probe();
        if (v) return v;
        if (Date.now() > end) throw new Error("the awaited bridge message did not come");
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}
