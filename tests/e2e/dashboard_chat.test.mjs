// The Dashboard and the Chat screen in Chromium against the loopback host: the
// real dispatcher and commands, the stand-in wsl.exe in test mode, the real
// orchestrator service under Debian's python3, and the chat server double in
// place of llama-server and the ComfyUI double in place of ComfyUI.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { useBrowser } from "./lib/browser.mjs";
import { openPage, shot } from "./lib/page.mjs";
import { endServices } from "./lib/services.mjs";
import { shown, texts, watchTexts } from "./lib/shown.mjs";
import { freePort, startWebhost, webhostPath } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const doubles = path.resolve(here, "..", "doubles");
const service = path.resolve(here, "..", "..", "resources", "orchestrator.py");
const invokeTool = path.join(path.dirname(webhostPath), "tolvanger-invoke");

// Starting programs inside the stand-in distribution takes seconds on a busy machine.
const SLOW = { timeout: scaled(120_000) };
const ACTIONS = ["start_orchestrator", "get_model_wsl_path", "start_llm_server", "start_comfyui", "stop_llm_server", "stop_comfyui"];

const browser = useBrowser(async (b) => {
  await watchTexts(b.context, ["main-button", "server-badge"]);
});

function writeFile(file, text, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, mode ? { mode } : undefined);
}


/**
 * A finished installation on a temporary machine: the configuration on free
 * ports, the orchestrator service in the distribution's home, the chat server
 * double as llama-server (answering `fakes/chat.json`, logging to
 * `fakes/chat.jsonl`) unless `llamaServer` is false, the ComfyUI double, and,
 * with `model`, one chat model registered in the models folder.
 */
async function installed({ model = true, llamaServer = true } = {}) {
  const ports = { orchestrator: await freePort(), llm: await freePort(), comfyui: await freePort() };
  const prepare = (dirs) => {
    fs.writeFileSync(path.join(dirs.machine, "distributions"), "Ubuntu\n");
    const distro = path.join(dirs.machine, "distros", "Ubuntu");
    writeFile(path.join(distro, "user"), "alice\n");
    const tv = path.join(distro, "home", "alice", ".tolvanger");
    const fakes = path.join(dirs.home, "fakes");
    fs.mkdirSync(fakes, { recursive: true });
    writeFile(path.join(fakes, "chat.json"), JSON.stringify({ loading_for: 3600 }));

    writeFile(path.join(tv, "orchestrator", "orchestrator.py"), fs.readFileSync(service));
    fs.mkdirSync(path.join(tv, "orchestrator", "venv", "bin"), { recursive: true });
    fs.symlinkSync("/usr/bin/python3", path.join(tv, "orchestrator", "venv", "bin", "python3"));
    if (llamaServer) {
      writeFile(
        path.join(tv, "llama.cpp", "build", "bin", "llama-server"),
        `#!/bin/sh\nexec /usr/bin/python3 ${doubles}/fake_chat_server.py --scenario ${fakes}/chat.json --log ${fakes}/chat.jsonl "$@"\n`,
        0o755,
      );
    }
    fs.mkdirSync(path.join(tv, "ComfyUI", "venv", "bin"), { recursive: true });
    fs.symlinkSync("/usr/bin/python3", path.join(tv, "ComfyUI", "venv", "bin", "python"));
    writeFile(
      path.join(tv, "ComfyUI", "main.py"),
      `import runpy, sys\nsys.path.insert(0, ${JSON.stringify(doubles)})\nrunpy.run_path(${JSON.stringify(path.join(doubles, "fake_comfyui.py"))}, run_name="__main__")\n`,
    );

    const models = path.join(dirs.data, "models");
    writeFile(
      path.join(dirs.config, "tolvanger", "config.json"),
      JSON.stringify({
        models_dir: models,
        outputs_dir: path.join(dirs.data, "outputs"),
        wsl_distro: "Ubuntu",
        orchestrator_port: ports.orchestrator,
        llm_server_port: ports.llm,
        comfyui_port: ports.comfyui,
        first_run_complete: true,
      }),
    );
    if (model) {
      writeFile(path.join(models, "llm", "tiny-chat.gguf"), "weights");
      execFileSync(invokeTool, ["scan_model_folders"], {
        env: {
          PATH: process.env.PATH,
          HOME: dirs.home,
          XDG_CONFIG_HOME: dirs.config,
          XDG_DATA_HOME: dirs.data,
          TOLVANGER_WSL_ROOT: dirs.machine,
        },
        stdio: ["ignore", "pipe", "pipe"],
      });
    }
  };
  return { ports, prepare };
}


/** A host over an installation, and a page on it; both end with the test, and so do the services. */
async function open(t, options = {}) {
  const { ports, prepare } = await installed(options);
  const host = await startWebhost([], { machine: true, prepare });
  const fakes = path.join(host.dirs.home, "fakes");
  // The page closes first, so no screen starts a service again, then the
  // services end, before the host and its folders go.
  let opened;
  t.after(async () => {
    await opened?.close();
    await endServices(ports);
  });
  const { page, traffic } = await openPage(browser, t, host);
  opened = page;
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  t.after(() => assert.deepEqual(dialogs, []));
  // The commands of the page since it was last loaded.
  let from = 0;
  return {
    host,
    page,
    ports,
    traffic,
    calls: () => traffic.log().slice(from),
    async reload() {
      from = traffic.log().length;
      await page.reload();
    },
    scenario: (s) => fs.writeFileSync(path.join(fakes, "chat.json"), JSON.stringify(s)),
    chatRequests: () =>
      fs.existsSync(path.join(fakes, "chat.jsonl"))
        ? fs.readFileSync(path.join(fakes, "chat.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l))
        : [],
  };
}

const names = (log) => log.map((c) => c.cmd);
const actions = (log) => log.filter((c) => ACTIONS.includes(c.cmd));

/** Whether `wanted` appears in `seen` in order, other entries allowed between. */
function inOrder(seen, wanted) {
  let i = 0;
  for (const s of seen) if (i < wanted.length && s === wanted[i]) i++;
  return i === wanted.length;
}

const mainButton = (page) => page.getByTestId("main-button");

test("the Dashboard starts everything once by itself, stops the model servers, and the Chat screen starts the chat server and streams a reply", async (t) => {
  const { page, host, ports, scenario, chatRequests, calls, reload } = await open(t);
  await page.goto(host.url);
  await page.getByRole("heading", { name: "Tolvanger" }).waitFor(SLOW);

  // All down with one model: orchestrator, chat server (still loading its
  // model), ComfyUI, each asked first. A failed start shows its error instead.
  await page.getByText("All services started").or(page.getByRole("alert")).waitFor({ timeout: scaled(300_000) });
  assert.equal(await page.getByRole("alert").count(), 0, await page.getByRole("alert").allTextContents().then(String));
  await page.getByText("Start All Services").waitFor({ timeout: scaled(10_000) });
  let log = calls();
  assert.ok(
    inOrder(names(log), [
      "get_orchestrator_status",
      "start_orchestrator",
      "check_llm_health",
      "get_model_wsl_path",
      "start_llm_server",
      "check_comfyui_health",
      "start_comfyui",
    ]),
    names(log).join(" "),
  );
  assert.deepEqual(names(actions(log)), ["start_orchestrator", "get_model_wsl_path", "start_llm_server", "start_comfyui"]);
  assert.deepEqual(actions(log)[2].args, { modelPath: path.join(host.dirs.data, "models", "llm", "tiny-chat.gguf"), contextSize: 4096 });
  const button = await shown(page, "main-button");
  const started = button.findIndex((s) => s.text === "All services started");
  assert.deepEqual(
    button.slice(0, started + 2).map((s) => s.text),
    ["Start All Services", "Starting orchestrator...", "Loading LLM model...", "Starting ComfyUI...", "All services started", "Start All Services"],
  );
  const held = button[started + 1].at - button[started].at;
  assert.ok(held >= 3500, `"All services started" held for ${held} ms`);
  await page.getByText(`Running on port ${ports.comfyui}`).waitFor(SLOW);
  await page.getByText("Model: tiny-chat").waitFor();

  // The model has loaded: all three up. Shown anew, the screen starts nothing.
  scenario({});
  await page.getByText("Stop All Services").waitFor(SLOW);
  await page.getByTestId("running-count").filter({ hasText: "3/3 services running" }).waitFor();
  await shot(page, "dashboard.png");
  await reload();
  await page.getByText("Stop All Services").waitFor(SLOW);
  await page.waitForTimeout(4000);
  assert.deepEqual(actions(calls()), []);

  // Stop: the two model servers go, the orchestrator stays, and nothing
  // starts by itself while the screen stays shown.
  await page.getByText("Stop All Services").click();
  await page.getByText("All services stopped").waitFor(SLOW);
  await page.waitForTimeout(4000);
  log = calls();
  assert.deepEqual(names(actions(log)), ["stop_llm_server", "stop_comfyui"]);
  assert.equal(await page.getByTestId("service-Orchestrator").getAttribute("data-up"), "true");
  assert.equal(await page.getByTestId("service-LLM Server").getAttribute("data-up"), "false");

  // Chat: the chat server is down, so the screen starts it, then the message
  // goes through the real send_chat_message and streams back.
  // The quick action opens the screen whatever the hardware allows.
  await page.getByRole("button", { name: /^Chat/ }).click();
  await page.getByTestId("server-badge").filter({ hasText: "LLM connected" }).waitFor(SLOW);
  log = calls();
  assert.deepEqual(names(actions(log)).slice(2), ["get_model_wsl_path", "start_llm_server"]);
  assert.deepEqual(
    (await texts(page, "server-badge")).filter((x, i, a) => a.indexOf(x) === i),
    ["Checking...", "Starting orchestrator...", "Loading model...", "LLM connected"],
  );

  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("hi");
  await box.press("Enter");
  await page.getByTestId("assistant-message").filter({ hasText: "Hello" }).waitFor(SLOW);
  const posts = chatRequests().filter((r) => r.method === "POST");
  assert.equal(posts.length, 1);
  const body = JSON.parse(posts[0].body);
  assert.deepEqual(body.messages, [{ role: "user", content: "hi" }]);
  assert.equal(body.temperature, 0.7);
  assert.equal(body.max_tokens, 2048);

  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("tolvanger-chats")));
  assert.equal(stored.version, 0);
  assert.deepEqual(Object.keys(stored.state).sort(), ["activeConversationId", "conversations"]);
  assert.deepEqual(
    stored.state.conversations[0].messages.map((m) => [m.role, m.content]),
    [
      ["user", "hi"],
      ["assistant", "Hello"],
    ],
  );
  assert.equal(stored.state.conversations[0].title, "hi");

  // Renaming: Escape keeps the title, Enter takes the new one; a reload
  // keeps the conversation with it.
  const entry = page.getByRole("list", { name: "Conversations" }).locator("li").first();
  const rename = async (text, key) => {
    await entry.dblclick();
    const title = page.getByRole("textbox", { name: "Conversation title" });
    await title.fill(text);
    await title.press(key);
    await title.waitFor({ state: "detached" });
  };
  await rename("Other", "Escape");
  assert.equal(await entry.textContent(), "hi");
  await rename("  Plans  ", "Enter");
  assert.equal(await entry.textContent(), "Plans");
  await reload();
  await page.getByTestId("assistant-message").filter({ hasText: "Hello" }).waitFor(SLOW);
  await page.getByRole("heading", { name: "Plans" }).waitFor();

  // Model output is text: markup in a reply is shown, never run.
  scenario({ tokens: ["<img src=x onerror=alert(1)>", " and **bold**"] });
  await page.getByTestId("server-badge").filter({ hasText: "LLM connected" }).waitFor(SLOW);
  await box.fill("show me");
  await box.press("Enter");
  const reply = page.getByTestId("assistant-message").filter({ hasText: "<img src=x onerror=alert(1)>" });
  await reply.waitFor(SLOW);
  assert.equal(await page.getByTestId("messages").locator("img").count(), 0);
  assert.equal(await reply.locator("strong").textContent(), "bold");
  // The second request carries the history and the default system prompt.
  const second = JSON.parse(chatRequests().filter((r) => r.method === "POST")[1].body);
  assert.deepEqual(second.messages.slice(1), [
    { role: "user", content: "hi" },
    { role: "assistant", content: "Hello" },
    { role: "user", content: "show me" },
  ]);
  assert.equal(second.messages[0].role, "system");
  assert.match(second.messages[0].content, /^You are Tolvanger, a local AI assistant/);
  await shot(page, "chat.png");
});

test("without a chat model the Dashboard skips the chat server and still starts ComfyUI", async (t) => {
  const { page, host, calls } = await open(t, { model: false });
  await page.goto(host.url);
  await page.getByText("All services started").waitFor(SLOW);
  const log = calls();
  assert.deepEqual(names(actions(log)), ["start_orchestrator", "start_comfyui"]);
  assert.ok(inOrder(await texts(page, "main-button"), ["Skipping LLM (no models installed)...", "Starting ComfyUI..."]));
  await page.getByText("No models installed").waitFor();
});

test("a chat server that cannot start ends the Dashboard's start in red, before ComfyUI", async (t) => {
  const { page, host, calls } = await open(t, { llamaServer: false });
  await page.goto(host.url);
  const error = page.getByRole("alert");
  await error.waitFor(SLOW);
  // The service's refusal carries only a detail, which the command does not read.
  assert.equal(await error.textContent(), "Failed to parse start LLM response");
  assert.match(await error.getAttribute("class"), /text-red-/);
  await mainButton(page).filter({ hasText: "Start All Services" }).waitFor();
  const log = calls();
  assert.deepEqual(names(actions(log)), ["start_orchestrator", "get_model_wsl_path", "start_llm_server"]);
});

test("the Dashboard and the Chat screen opened together launch the orchestrator once", async (t) => {
  const { page, host, calls, traffic } = await open(t);
  await page.goto(host.url);
  await traffic.until(() => traffic.calls("start_orchestrator").length, 120_000);
  // The Dashboard's start is under way; the Chat screen asks for one too.
  // The quick action opens the screen whatever the hardware allows.
  await page.getByRole("button", { name: /^Chat/ }).click();
  await page.getByTestId("server-badge").filter({ hasText: "Loading model..." }).waitFor(SLOW);
  await page.getByRole("link", { name: "Dashboard" }).click();
  // The start runs to its end before the test does.
  await page.getByText("All services started").waitFor(SLOW);
  const log = calls();
  assert.equal(names(log).filter((n) => n === "start_orchestrator").length, 1, names(log).join(" "));
  const launches = fs
    .readFileSync(path.join(host.dirs.machine, "calls.jsonl"), "utf8")
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l))
    // The launch: `wsl.exe -d Ubuntu --exec bash SCRIPT`.
    .filter((c) => c.argv?.length === 5 && c.argv[3] === "bash");
  assert.equal(launches.length, 1);
});

test("a reload in the middle of a reply leaves the next reply and the stored conversation clean", async (t) => {
  const { page, host, scenario, chatRequests, reload } = await open(t);
  const openChat = async () => {
    await page.getByRole("button", { name: /^Chat/ }).click();
    await page.getByTestId("server-badge").filter({ hasText: "LLM connected" }).waitFor(SLOW);
  };
  await page.goto(host.url);
  await page.getByRole("heading", { name: "Tolvanger" }).waitFor(SLOW);
  scenario({});
  await openChat();

  // A long, slow reply: A0 … A299, a piece every 50 ms.
  scenario({ tokens: Array.from({ length: 300 }, (_, i) => `A${i} `), each_line: true, pace: 0.025 });
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("first");
  await box.press("Enter");
  await page.getByTestId("streaming-message").filter({ hasText: "A3 " }).waitFor(SLOW);
  await reload();
  // The reloaded page shows the Chat screen again, or the Dashboard.
  const chatButton = page.getByRole("button", { name: /^Chat/ });
  await box.or(chatButton).first().waitFor(SLOW);
  if (await chatButton.isVisible()) await openChat();
  else await page.getByTestId("server-badge").filter({ hasText: "LLM connected" }).waitFor(SLOW);

  // The next reply, paced as well, while the abandoned one would still be
  // streaming: nothing of it may reach this one.
  const next = Array.from({ length: 20 }, (_, i) => `B${i} `);
  scenario({ tokens: next, each_line: true, pace: 0.025 });
  await box.fill("second");
  await box.press("Enter");
  const reply = page.getByTestId("assistant-message").filter({ hasText: "B19" });
  await reply.waitFor(SLOW);
  assert.equal((await reply.textContent()).trim(), next.join("").trim());
  assert.equal(await box.isEnabled(), true);

  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("tolvanger-chats")));
  const messages = stored.state.conversations.flatMap((c) => c.messages.map((m) => [m.role, m.content]));
  assert.deepEqual(messages, [
    ["user", "first"],
    ["user", "second"],
    ["assistant", next.join("")],
  ]);
  assert.equal(chatRequests().filter((r) => r.method === "POST").length, 2);
});
