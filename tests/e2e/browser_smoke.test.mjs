// The interface in a real browser: Debian's Chromium, headless, opening the
// loopback host's address and talking to the backend through the bridge.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "./lib/browser.mjs";
import { artifactsDir, startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

// A flood of events takes a while on a busy machine; past this it has stuck.
const SLOW = { timeout: scaled(120_000) };

let host;
let browser;
let page;
const pageErrors = [];
const badLoads = [];

before(async () => {
  host = await startWebhost();
  browser = await launchBrowser();
  const { context } = browser;
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("requestfailed", (r) => badLoads.push(`${r.url()}: ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    if (r.status() >= 400) badLoads.push(`${r.url()}: ${r.status()}`);
  });
  await page.goto(host.url);
});

after(async () => {
  if (page && artifactsDir) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, "browser-smoke.png"), fullPage: true });
  }
  await browser?.close();
  const { code, signal } = await host.stop();
  assert.equal(signal, null);
  assert.equal(code, 0);
});

// Runs `cmd` in the page; answers {value} or {error} as the page's promise settled.
function invokeInPage(cmd, args) {
  return page.evaluate(
    ([cmd, args]) =>
      window.__TOLVANGER__.invoke(cmd, args).then(
        (value) => ({ value }),
        (error) => ({ error, type: typeof error }),
      ),
    [cmd, args],
  );
}

test("the interface loads through the web host, without the token in its address", async () => {
  assert.equal(page.url(), `http://127.0.0.1:${host.port}/`);
  assert.equal(await page.title(), "Tolvanger");
  // The page's own script ran and drew something into the root.
  await page.waitForFunction(() => document.getElementById("root")?.childNodes.length > 0);
  // Its script and style sheet came through the host as well.
  const loaded = await page.evaluate(() => ({
    scripts: [...document.querySelectorAll("script[src]")].map((s) => new URL(s.src).pathname),
    sheets: document.styleSheets.length,
  }));
  assert.equal(loaded.scripts[0], "/__tolvanger/bridge.js");
  assert.ok(loaded.scripts.length >= 2 && loaded.sheets >= 1, JSON.stringify(loaded));
  assert.deepEqual(badLoads, []);
  assert.deepEqual(pageErrors, []);
});

test("a call reaches the backend and answers", async () => {
  assert.deepEqual(await invokeInPage("plugin:app|version"), { value: "0.2.2" });
});

test("an unknown command is rejected with the framework's text", async () => {
  assert.deepEqual(await invokeInPage("nope", {}), { error: "Command nope not found", type: "string" });
});

test("50 events arrive in order before the reply", async () => {
  const seen = await page.evaluate(async () => {
    const log = [];
    const unlisten = window.__TOLVANGER__.listen("__test_event", (p) => log.push(p));
    const reply = await window.__TOLVANGER__.invoke("__test_emit", { count: 50 });
    log.push({ reply });
    unlisten();
    return log;
  });
  assert.deepEqual(seen, [...Array.from({ length: 50 }, (_, i) => i), { reply: 50 }]);
});

// Far more frames than may be on their way at once: each batch is let go
// only once the page's bridge has acknowledged it, so the flood arrives
// whole only if the page acknowledges every one.
test("a flood of events arrives whole and in order, each batch acknowledged by the page", SLOW, async () => {
  const seen = await page.evaluate(async () => {
    let n = 0;
    let inOrder = true;
    const unlisten = window.__TOLVANGER__.listen("__test_event", (p) => {
      if (p !== n) inOrder = false;
      n += 1;
    });
    const reply = await window.__TOLVANGER__.invoke("__test_emit", { count: 100000 });
    unlisten();
    return { n, inOrder, reply };
  });
  assert.deepEqual(seen, { n: 100000, inOrder: true, reply: 100000 });
});

test("the grant refuses the process plugin's exit, and the host keeps serving", async () => {
  assert.deepEqual(await invokeInPage("plugin:process|exit", { code: 3 }), {
    error: 'Command plugin:process|exit is not allowed in window "main"',
    type: "string",
  });
  assert.equal(host.child.exitCode, null);
  assert.deepEqual(await invokeInPage("plugin:app|name"), { value: "Tolvanger" });
});

test("a raw-bytes call reaches the command as a bytes payload", async () => {
  for (const data of ["new Uint8Array([1, 2, 3])", "new Uint8Array([1, 2, 3]).buffer", "new Uint8Array(0)"]) {
    const answer = await page.evaluate(`window.__TOLVANGER__.invoke("save_config", ${data}).then(
      (value) => ({ value }),
      (error) => ({ error }),
    )`);
    assert.deepEqual(
      answer,
      {
        error:
          "invalid args `config` for command `save_config`: command save_config expected a value for key config " +
          "but the IPC call used a bytes payload",
      },
      data,
    );
  }
});

test("a call whose bytes are not base64 text is refused rather than run on other data", async () => {
  const answers = await page.evaluate(() =>
    Promise.all(
      [true, "not base64!", 7].map(
        (bytes, i) =>
          new Promise((resolve) => {
            const ws = new WebSocket(`ws://${location.host}/__tolvanger/ipc`);
            ws.onopen = () => ws.send(JSON.stringify({ id: i + 1, cmd: "save_config", bytes }));
            ws.onmessage = (e) => {
              const m = JSON.parse(e.data);
              if (m.id === undefined) return; // an event for every page, not the answer
              resolve(m);
              ws.close();
            };
          }),
      ),
    ),
  );
  assert.deepEqual(
    answers,
    [1, 2, 3].map((id) => ({ id, ok: false, error: "invalid message: the bytes payload must be base64 text" })),
  );
});

test("a message larger than 1 MiB closes its socket as too big", async () => {
  const code = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/__tolvanger/ipc`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "nope", args: { pad: "x".repeat(1024 * 1024) } }));
        ws.onclose = (e) => resolve(e.code);
      }),
  );
  assert.equal(code, 1009);
  // The page's own connection is untouched.
  assert.deepEqual(await invokeInPage("plugin:app|version"), { value: "0.2.2" });
});

test("a call whose text holds a lone surrogate is answered, the surrogate read as U+FFFD", async () => {
  // JSON.stringify writes the broken string as "\ud800"; without an answer the
  // promise would wait for ever, so the page gives up after a while.
  const answer = await page.evaluate(() =>
    Promise.race([
      window.__TOLVANGER__.invoke("__test_echo", { text: "a\ud800b" }).then(
        (value) => ({ value }),
        (error) => ({ error }),
      ),
      new Promise((resolve) => setTimeout(() => resolve({ unanswered: true }), 20000)),
    ]),
  );
  assert.deepEqual(answer, { value: "a\ufffdb" });
});
