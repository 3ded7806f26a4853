// Keeps back the host's answers to chosen requests of a page, to see what the
// page shows while a command has not answered. The host and its commands stay
// the real ones: only the answer's way back over the bridge's WebSocket waits.

import { parse, until } from "./traffic.mjs";

/**
 * Routes the page's sockets (call before the page loads). While holding,
 * `chosen(request, nth)` picks the requests whose answers are kept back;
 * `nth` counts the earlier requests of the same command on that socket (a
 * reload opens a new one).
 */
export async function holdAnswers(page, chosen) {
  let holding = false;
  const held = [];
  // Replies handed to the page while holding, by command.
  const handed = new Map();
  await page.routeWebSocket(/.*/, (ws) => {
    const server = ws.connectToServer();
    const ids = new Set();
    const seen = new Map();
    const commands = new Map();
    ws.onMessage((text) => {
      const request = parse(text);
      if (request?.cmd !== undefined) {
        const nth = seen.get(request.cmd) ?? 0;
        seen.set(request.cmd, nth + 1);
        commands.set(request.id, request.cmd);
        if (holding && chosen(request, nth)) ids.add(request.id);
      }
      server.send(text);
    });
    server.onMessage((text) => {
      const id = parse(text)?.id;
      if (ids.has(id)) {
        held.push({ ws, text });
        return;
      }
      const cmd = commands.get(id);
      if (holding && cmd !== undefined) handed.set(cmd, (handed.get(cmd) ?? 0) + 1);
      ws.send(text);
    });
  });
  return {
    hold() {
      holding = true;
    },
    /** How many answers wait. */
    get held() {
      return held.length;
    },
    /**
     * How many replies to `cmd` reached the page while holding. (A page's
     * recorded traffic cannot tell: it sees the host's side of a routed
     * socket, where a held reply counts as come.)
     */
    handed: (cmd) => handed.get(cmd) ?? 0,
    /** Resolves once `count` answers wait. */
    async waitHeld(count = 1, timeoutMs = 60_000) {
      await until(() => held.length >= count, timeoutMs, () => `${held.length} answers held, ${count} awaited`);
    },
    /** Stops holding and hands the kept answers to the page, in order. */
    release() {
      holding = false;
      for (const { ws, text } of held.splice(0)) ws.send(text);
    },
  };
}
