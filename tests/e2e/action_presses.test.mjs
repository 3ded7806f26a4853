// Every action button acts once per press, in Chromium against the loopback
// host: the real dispatcher and commands, the stand-in wsl.exe in test mode
// and, where a button needs one, a loopback double of ComfyUI, the chat
// server, the orchestrator service or the model hub. Each button is pressed
// twice in two ways, a double click and two presses that both land before
// the page can draw the button anew (as on a busy page), and the command it
// sends is counted on the page's socket: one per pair.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, machine, startFakeComfyui, startFakeHub, startPortDouble, storedState, writeGpu, writeJson } from "./lib/doubles.mjs";
import { gotoFrozen, gotoRoute, openPage, shot } from "./lib/page.mjs";
import { freePort, startWebhost, webhostPath } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(120_000) };
const IMAGE_FILE = "v1-5-pruned-emaonly.safetensors";
const ENTRY_CHAT_FILE = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

const browser = useBrowser();

const PRESS_PAIRS = {
  "a double click": (button) => button.dblclick(),
  "two presses before the page draws again": (button) =>
    button.evaluate((el) => {
      el.click();
      el.click();
    }),
};

/**
 * A host over a machine with one distribution, the doubles a button needs,
 * and a page on `route`. `setup` (step statuses and errors) makes it a first
 * run whose steps all run one script, which waits for `release()` and fails.
 */
// `hub` is the fake hub's file table.
async function world(t, { route, comfy, chat, orchestrator, hub, gpu = 12, models = [], setup }, finish) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tolvanger-presses-"));
  const stops = [];
  const cleanup = async () => {
    for (const stop of stops.reverse()) await stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const w = { dir };
  let host;
  try {
    const ports = { orchestrator: await freePort(), llm: await freePort(), comfyui: await freePort() };
    if (comfy) {
      w.comfy = await startFakeComfyui(path.join(dir, "comfyui"), comfy);
      stops.push(w.comfy.stop);
      ports.comfyui = w.comfy.port;
    }
    if (chat) {
      const server = await startPortDouble(path.join(dir, "chat"), "fake_chat_server.py");
      stops.push(server.stop);
      ports.llm = server.port;
    }
    if (orchestrator) {
      // Healthy, with no model server of its own running.
      writeJson(path.join(dir, "orchestrator", "status"), { healthy: true, backends: [] });
      const service = await startPortDouble(path.join(dir, "orchestrator"), "fake_orchestrator.py");
      stops.push(service.stop);
      ports.orchestrator = service.port;
    }
    let hubUrl;
    if (hub) {
      const fake = await startFakeHub(path.join(dir, "hub"), hub);
      stops.push(fake.stop);
      hubUrl = fake.url;
    }
    writeGpu(path.join(dir, "gpu"), gpu);
    w.release = () => fs.writeFileSync(path.join(dir, "release"), "");
    fs.writeFileSync(path.join(dir, "step.sh"), `while [ ! -e '${path.join(dir, "release")}' ]; do sleep 0.1; done\nexit 1\n`);
    host = await startWebhost(setup ? ["--step-script", path.join(dir, "step.sh")] : [], {
      machine: true,
      env: { ...gpuEnv(path.join(dir, "gpu")), ...(hubUrl ? { TOLVANGER_HUB_URL: hubUrl } : {}) },
      prepare: (dirs) => {
        machine(dirs);
        // ComfyUI's folders with the video extensions in place.
        const nodes = path.join(dirs.machine, "distros", "Ubuntu", "home", "alice", ".tolvanger", "ComfyUI", "custom_nodes");
        fs.mkdirSync(path.join(nodes, "ComfyUI-VideoHelperSuite"), { recursive: true });
        fs.mkdirSync(path.join(nodes, "ComfyUI-Frame-Interpolation"), { recursive: true });
        fs.writeFileSync(path.join(nodes, "ComfyUI-Frame-Interpolation", ".installed"), "");
        const config = finishedSetup(dirs, {
          orchestrator_port: ports.orchestrator,
          llm_server_port: ports.llm,
          comfyui_port: ports.comfyui,
          first_run_complete: !setup,
        });
        if (setup) storedState(dirs, setup.statuses, setup.errors);
        if (models.length) {
          fs.mkdirSync(path.join(config.models_dir, "llm"), { recursive: true });
          for (const name of models) fs.writeFileSync(path.join(config.models_dir, "llm", name), "weights");
          execFileSync(path.join(path.dirname(webhostPath), "tolvanger-invoke"), ["scan_model_folders"], {
            env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, TOLVANGER_WSL_ROOT: dirs.machine },
            stdio: ["ignore", "pipe", "pipe"],
          });
        }
      },
    });
  } catch (e) {
    await cleanup();
    throw e;
  }
  // Registered before the page's own, so it runs first: a test that fails
  // midway still ends what its presses started, or the host would wait for it.
  t.after(async () => {
    if (!w.finished) await Promise.resolve().then(() => finish?.(w)).catch(() => {});
  });
  const { page, traffic } = await openPage(browser, t, host, { cleanup });
  Object.assign(w, { host, page, traffic });
  if (setup) {
    // The wizard's 2 s timer must not beat the answer that a setup is under way.
    await gotoFrozen(page, t, host.url, [page.getByRole("heading", { name: "Installing Tolvanger" }), page.getByTestId("step-wsl_config")]);
  } else {
    await gotoRoute(page, host, route);
  }
  return w;
}

const count = (w, cmd) => w.traffic.calls(cmd).length;
const answered = (w, cmd) => w.traffic.calls(cmd).every((m) => w.traffic.reply(m));
const answer = async (w, cmd) => w.traffic.until(() => count(w, cmd) > 0 && answered(w, cmd), SLOW.timeout);
const imageDone = (png) => ({ outputs: { "9": { images: [{ filename: "ComfyUI_00001_.png", subfolder: "", type: "output" }] } }, files: { "ComfyUI_00001_.png": png } });
const videoDone = { outputs: { "12": { gifs: [{ filename: "tolvanger_wan_00001.mp4", subfolder: "", type: "output" }] } }, files: { "tolvanger_wan_00001.mp4": "AAAAGGZ0eXBtcDQy" } };
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Each button: what it needs, how to make it ready, what counts as its
// command having gone (`sent`), what it must have sent by then (`once`, one
// each), and how its work is brought to an end before the host ends.
const BUTTONS = [
  {
    name: "Generate",
    needs: { route: "/image", comfy: { history: "never", ...imageDone(PNG) } },
    ready: (w) => w.page.getByLabel("Prompt", { exact: true }).fill("a harbour at night"),
    button: (w) => w.page.getByRole("button", { name: "Generate", exact: true }),
    sent: (w) => w.traffic.until(() => w.comfy.requests().some((r) => r.path === "/prompt")),
    once: ["generate_image"],
    also: (w) => assert.equal(w.comfy.requests().filter((r) => r.method === "POST" && r.path === "/prompt").length, 1, "prompts queued at ComfyUI"),
    finish: (w) => w.comfy.setScenario(imageDone(PNG)),
  },
  {
    name: "Generate Video",
    needs: { route: "/video", comfy: { history: "never", ...videoDone } },
    ready: (w) => w.page.getByLabel("Prompt", { exact: true }).fill("waves on a shore"),
    button: (w) => w.page.getByRole("button", { name: "Generate Video" }),
    sent: (w) => w.traffic.until(() => w.comfy.requests().some((r) => r.path === "/prompt")),
    once: ["generate_video"],
    also: (w) => assert.equal(w.comfy.requests().filter((r) => r.method === "POST" && r.path === "/prompt").length, 1, "prompts queued at ComfyUI"),
    finish: (w) => w.comfy.setScenario(videoDone),
  },
  {
    name: "Install",
    needs: { route: "/models", hub: { [IMAGE_FILE]: { size: 1 << 20, mode: "stall", chunk: 4096 } } },
    ready: (w) => w.page.getByTestId(`recommendation-${IMAGE_FILE}`).getByRole("button", { name: "Install" }).waitFor(SLOW),
    button: (w) => w.page.getByTestId(`recommendation-${IMAGE_FILE}`).getByRole("button", { name: "Install" }),
    sent: (w) => w.traffic.until(() => w.traffic.received.some((m) => m.event === "download-progress" && m.payload.status === "downloading")),
    once: ["download_model"],
    // The stalled download is cancelled, which answers download_model.
    finish: async (w) => {
      const { model_id } = w.traffic.received.find((m) => m.event === "download-progress").payload;
      await w.page.evaluate((id) => window.__TOLVANGER__.invoke("cancel_download", { modelId: id }), model_id);
    },
  },
  {
    name: "Cancel download",
    needs: { route: "/models", gpu: 8, hub: { [ENTRY_CHAT_FILE]: { size: 1 << 20, mode: "stall", chunk: 4096 } } },
    ready: async (w) => {
      await w.page.getByRole("button", { name: "Install" }).click(SLOW);
      await w.page.getByTestId("download-row").waitFor(SLOW);
    },
    button: (w) => w.page.getByTestId("download-row").getByTitle("Cancel download"),
    sent: (w) => answer(w, "cancel_download"),
    once: ["cancel_download"],
  },
  {
    name: "Delete model",
    needs: { route: "/models", models: ["tiny-chat.gguf"] },
    ready: async (w) => {
      const row = w.page.locator("li", { hasText: "tiny-chat" });
      await row.waitFor(SLOW);
      await row.hover();
    },
    button: (w) => w.page.getByRole("button", { name: "Delete tiny-chat" }),
    sent: (w) => answer(w, "delete_model"),
    once: ["delete_model"],
  },
  {
    name: "Start (Settings, orchestrator)",
    needs: { route: "/settings" },
    ready: (w) => w.page.getByTestId("service-Orchestrator").getByRole("button", { name: "Start" }).waitFor(SLOW),
    button: (w) => w.page.getByTestId("service-Orchestrator").getByRole("button", { name: "Start" }),
    sent: (w) => answer(w, "start_orchestrator"),
    once: ["start_orchestrator"],
  },
  {
    name: "Stop (Settings, LLM server)",
    needs: { route: "/settings", chat: true },
    ready: (w) => w.page.getByTestId("service-LLM Server").getByRole("button", { name: "Stop" }).waitFor(SLOW),
    button: (w) => w.page.getByTestId("service-LLM Server").getByRole("button", { name: "Stop" }),
    sent: (w) => answer(w, "stop_llm_server"),
    once: ["stop_llm_server"],
  },
  {
    name: "Stop All Services",
    needs: { route: "/", orchestrator: true, chat: true, comfy: {} },
    ready: (w) => w.page.getByTestId("main-button").filter({ hasText: "Stop All Services" }).waitFor(SLOW),
    button: (w) => w.page.getByTestId("main-button"),
    // The stop ends after its ten checks, the doubles staying up.
    sent: (w) => w.page.getByText("All services stopped").waitFor(SLOW),
    once: ["stop_llm_server", "stop_comfyui"],
  },
  {
    name: "Start All Services",
    // The orchestrator answers and nothing else: the screen's own start
    // asks it for ComfyUI, then offers to start again.
    needs: { route: "/", orchestrator: true },
    ready: async (w) => {
      await w.page.getByText("All services started").waitFor(SLOW);
      await w.page.getByTestId("main-button").filter({ hasText: "Start All Services" }).waitFor(SLOW);
      w.before = count(w, "start_comfyui");
    },
    button: (w) => w.page.getByTestId("main-button"),
    sent: async (w) => {
      await w.traffic.until(() => count(w, "start_comfyui") > w.before && answered(w, "start_comfyui"));
      await w.page.getByText("All services started").waitFor(SLOW);
    },
    counted: (w, cmd) => count(w, cmd) - w.before,
    once: ["start_comfyui"],
  },
  {
    name: "Send",
    needs: { route: "/chat", chat: true },
    ready: async (w) => {
      await w.page.getByTestId("server-badge").filter({ hasText: "LLM connected" }).waitFor(SLOW);
      await w.page.getByRole("textbox", { name: "Message" }).fill("hi");
    },
    button: (w) => w.page.getByRole("button", { name: "Send" }),
    sent: async (w) => {
      await answer(w, "send_chat_message");
      await w.page.getByTestId("assistant-message").filter({ hasText: "Hello" }).waitFor(SLOW);
    },
    once: ["send_chat_message"],
  },
  {
    name: "Start Setup",
    needs: { setup: { statuses: {} } },
    ready: () => {},
    button: (w) => w.page.getByRole("button", { name: "Start Setup" }),
    sent: (w) => w.traffic.until(() => count(w, "run_setup_step") > 0),
    once: ["scan_system", "run_setup_step"],
    // The steps start only after the scan has answered, 500 ms later.
    also: (w) => {
      const log = w.traffic.log();
      const scan = log.find((c) => c.cmd === "scan_system");
      const run = log.find((c) => c.cmd === "run_setup_step");
      assert.ok(scan.done !== null && run.at >= scan.done + 400, `the first step went ${run.at - scan.done} ms after the scan answered`);
    },
    finish: (w) => w.release(),
  },
  {
    name: "Retry",
    needs: { setup: { statuses: { enable_wsl: "completed", system_packages: "failed" }, errors: { system_packages: "apt-get failed" } } },
    ready: (w) => w.page.getByTestId("step-system_packages").getByRole("button", { name: "Retry" }).waitFor(SLOW),
    button: (w) => w.page.getByTestId("step-system_packages").getByRole("button", { name: "Retry" }),
    sent: (w) => w.traffic.until(() => count(w, "run_setup_step") > 0),
    once: ["reset_setup_step", "run_setup_step"],
    finish: (w) => w.release(),
  },
];

for (const row of BUTTONS) {
  for (const [how, pressTwice] of Object.entries(PRESS_PAIRS)) {
    test(`${row.name}: ${how} sends one ${row.once.join(" and one ")}`, async (t) => {
      const w = await world(t, row.needs, row.finish);
      await row.ready(w);
      await pressTwice(row.button(w));
      await row.sent(w);
      // A second command of the pair would have been sent with its press.
      await w.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      const counted = row.counted ?? count;
      const once = () =>
        assert.deepEqual(
          Object.fromEntries(row.once.map((cmd) => [cmd, counted(w, cmd)])),
          Object.fromEntries(row.once.map((cmd) => [cmd, 1])),
        );
      once();
      row.also?.(w);
      if (how === "a double click") await shot(w.page, `press-${row.name.replace(/\W+/g, "-").replace(/-$/, "").toLowerCase()}.png`, 800);
      // Nothing the pair started is left running when the host ends.
      await row.finish?.(w);
      w.finished = true;
      for (const cmd of row.once) await answer(w, cmd);
      // Nor did the second press of the pair wait for the first one's answer.
      once();
    });
  }
}
