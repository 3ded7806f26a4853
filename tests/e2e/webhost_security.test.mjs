// Who the loopback host answers: only requests that carry this launch's token,
// name the host exactly and, for the WebSocket, come from its own origin.
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { startWebhost } from "./lib/webhost.mjs";

let host;
let cookie;

before(async () => {
  host = await startWebhost();
});
after(async () => {
  const { code, signal } = await host.stop();
  assert.equal(signal, null, "ended by a signal instead of leaving cleanly");
  assert.equal(code, 0);
});

// One raw request; `upgrade` asks for the WebSocket. Answers the status and headers.
function request({ path = "/", method = "GET", headers = {}, upgrade = false, address = "127.0.0.1" }) {
  const all = { Host: `127.0.0.1:${host.port}`, ...headers };
  for (const k of Object.keys(all)) if (all[k] === undefined) delete all[k];
  if (upgrade) {
    Object.assign(all, {
      Connection: "Upgrade",
      Upgrade: "websocket",
      "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
    });
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: address, port: host.port, path, method, headers: all, setHost: false, agent: false });
    req.on("response", (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, body: "" });
    });
    req.on("error", reject);
    req.end();
  });
}

function assertNoCors(res) {
  const cors = Object.keys(res.headers).filter((h) => h.startsWith("access-control-"));
  assert.deepEqual(cors, [], "CORS headers in the answer");
}

const wrongToken = () => (host.token[0] === "0" ? "1" : "0") + host.token.slice(1);
const socketHeaders = (extra = {}) => ({ Origin: `http://127.0.0.1:${host.port}`, Cookie: cookie, ...extra });

describe("the token", () => {
  test("the right token in the address is traded for a strict, script-proof cookie", async () => {
    const res = await request({ path: `/?token=${host.token}` });
    assert.equal(res.status, 303);
    assert.equal(res.headers.location, "/");
    const [setCookie] = res.headers["set-cookie"];
    assert.match(setCookie, new RegExp(`^tolvanger_token_${host.port}=${host.token};`));
    assert.match(setCookie, /; HttpOnly/);
    assert.match(setCookie, /; SameSite=Strict/);
    cookie = setCookie.split(";")[0];
    assertNoCors(res);

    const page = await request({ headers: { Cookie: cookie } });
    assert.equal(page.status, 200);
    assert.match(page.body, /<script src="\/__tolvanger\/bridge.js"><\/script>/);
    assert.ok(!page.body.includes(host.token), "the page shows the token");
    assertNoCors(page);
  });

  const refused = [
    ["no token at all", () => ({ path: "/" })],
    ["no token for the bridge script", () => ({ path: "/__tolvanger/bridge.js" })],
    ["a wrong token in the address", () => ({ path: `/?token=${wrongToken()}` })],
    ["a truncated token in the address", () => ({ path: `/?token=${host.token.slice(0, 63)}` })],
    ["an empty token in the address", () => ({ path: "/?token=" })],
    ["a wrong token in the cookie", () => ({ headers: { Cookie: `tolvanger_token_${host.port}=${wrongToken()}` } })],
    ["the token under another port's cookie", () => ({ headers: { Cookie: `tolvanger_token_1=${host.token}` } })],
    ["a wrong token in the address, even with the cookie", () => ({ path: `/?token=${wrongToken()}`, headers: { Cookie: cookie } })],
  ];
  for (const [name, make] of refused) {
    test(`refused: ${name}`, async () => {
      const res = await request(make());
      assert.equal(res.status, 403);
      assert.equal(res.headers["set-cookie"], undefined);
      assertNoCors(res);
    });
  }
});

describe("the Host header", () => {
  const cases = [
    ["127.0.0.1:PORT", (p) => `127.0.0.1:${p}`, 200],
    ["localhost:PORT", (p) => `localhost:${p}`, 200],
    ["a foreign name on the port", (p) => `evil.example:${p}`, 403],
    ["a name that ends like ours", (p) => `evil127.0.0.1:${p}`, 403],
    ["another port", (p) => `127.0.0.1:${p + 1}`, 403],
    ["no port", () => "127.0.0.1", 403],
    ["the IPv6 loopback", (p) => `[::1]:${p}`, 403],
    ["missing", () => undefined, 403],
  ];
  for (const [name, make, status] of cases) {
    test(`${name} → ${status}`, async () => {
      const res = await request({ path: "/__tolvanger/bridge.js", headers: { Host: make(host.port), Cookie: cookie } });
      assert.equal(res.status, status);
      assertNoCors(res);
    });
  }
});

describe("the WebSocket upgrade", () => {
  const cases = [
    ["from our origin with the cookie", () => socketHeaders(), 101],
    ["from localhost with the cookie", () => socketHeaders({ Host: `localhost:${host.port}`, Origin: `http://localhost:${host.port}` }), 101],
    ["without the cookie", () => socketHeaders({ Cookie: undefined }), 403],
    ["with a wrong cookie", () => socketHeaders({ Cookie: `tolvanger_token_${host.port}=${wrongToken()}` }), 403],
    ["from a foreign origin", () => socketHeaders({ Origin: "http://evil.example" }), 403],
    ["from a foreign origin on our port", () => socketHeaders({ Origin: `http://evil.example:${host.port}` }), 403],
    ["from another port", () => socketHeaders({ Origin: `http://127.0.0.1:${host.port + 1}` }), 403],
    ["from our address over https", () => socketHeaders({ Origin: `https://127.0.0.1:${host.port}` }), 403],
    ["from an opaque origin", () => socketHeaders({ Origin: "null" }), 403],
    ["without an origin", () => socketHeaders({ Origin: undefined }), 403],
    ["to a foreign Host", () => socketHeaders({ Host: `evil.example:${host.port}` }), 403],
  ];
  for (const [name, make, status] of cases) {
    test(`${name} → ${status}`, async () => {
      const res = await request({ path: "/__tolvanger/ipc", headers: make(), upgrade: true });
      assert.equal(res.status, status);
      assertNoCors(res);
    });
  }

  test("only at the bridge's own path", async () => {
    const res = await request({ path: "/", headers: socketHeaders(), upgrade: true });
    assert.equal(res.status, 403);
  });
});

describe("the rest", () => {
  test("a cross-origin preflight gets no CORS permission", async () => {
    const res = await request({
      method: "OPTIONS",
      headers: { Origin: "http://evil.example", "Access-Control-Request-Method": "POST", Cookie: cookie },
    });
    assert.notEqual(Math.floor(res.status / 100), 2);
    assertNoCors(res);
  });

  test("a POST with the cookie is refused", async () => {
    const res = await request({ method: "POST", headers: { Cookie: cookie } });
    assert.equal(res.status, 405);
  });

  for (const address of ["127.0.0.2", "::1"]) {
    test(`it listens on 127.0.0.1 only: ${address} is refused`, async () => {
      const outcome = await new Promise((resolve) => {
        const s = net.connect({ host: address, port: host.port });
        s.on("connect", () => {
          s.destroy();
          resolve("connected");
        });
        s.on("error", (e) => resolve(e.code));
      });
      assert.ok(["ECONNREFUSED", "EADDRNOTAVAIL", "ENETUNREACH"].includes(outcome), `got ${outcome}`);
    });
  }

  test("no page of the host may be shown in a frame", async () => {
    for (const make of [() => ({ headers: { Cookie: cookie } }), () => ({ path: "/__tolvanger/bridge.js", headers: { Cookie: cookie } }), () => ({})]) {
      const res = await request(make());
      assert.equal(res.headers["content-security-policy"], "frame-ancestors 'none'");
      assert.equal(res.headers["x-frame-options"], "DENY");
    }
  });

  test("a client holding the token is served whatever idle sockets and open pages others hold", async () => {
    const idle = [];
    for (let i = 0; i < 40; i++) {
      idle.push(await new Promise((resolve, reject) => {
        const s = net.connect({ host: "127.0.0.1", port: host.port }, () => resolve(s));
        s.on("error", reject);
      }));
    }
    const pages = [];
    for (let i = 0; i < 6; i++) {
      pages.push(await new Promise((resolve, reject) => {
        const req = http.request({
          host: "127.0.0.1", port: host.port, path: "/__tolvanger/ipc", setHost: false, agent: false,
          headers: {
            Host: `127.0.0.1:${host.port}`, ...socketHeaders(),
            Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
          },
        });
        req.on("upgrade", (res, socket) => resolve({ status: res.statusCode, socket }));
        req.on("response", (res) => resolve({ status: res.statusCode }));
        req.on("error", reject);
        req.end();
      }));
    }
    try {
      assert.deepEqual(pages.map((p) => p.status), Array(6).fill(101));
      // Without the mend this waited until the idle sockets timed out.
      const res = await Promise.race([
        request({ headers: { Cookie: cookie } }),
        new Promise((resolve) => setTimeout(() => resolve({ status: "no answer" }), 20000)),
      ]);
      assert.equal(res.status, 200);
    } finally {
      for (const s of idle) s.destroy();
      for (const p of pages) p.socket?.destroy();
    }
  });

  test("standard output holds the address line only, and no log line shows the token", () => {
    assert.deepEqual(host.extraStdout, []);
    assert.ok(!host.stderr.includes(host.token), "the token was logged");
  });
});
