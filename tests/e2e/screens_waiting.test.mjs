// What screens show while a command has not answered, in Chromium against
// the loopback host: the host's answers to the command are kept back on
// their way to the page, the command itself runs as ever.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, startFakeHub, writeGpu } from "./lib/doubles.mjs";
import { holdAnswers } from "./lib/hold.mjs";
import { openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(60_000) };
const CHAT_FILE = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
const IMAGE_FILE = "v1-5-pruned-emaonly.safetensors";

const browser = useBrowser();

test("Models: until list_models answers no card offers Install; then the installed one reads Installed and the downloading one stays blocked", async (t) => {
  let hub;
  const host = await startWebhost([], {
    machine: true,
    prepare: async (dirs) => {
      finishedSetup(dirs);
      // One GPU of 12 GiB: the Basic tier, with a chat and an image recommendation.
      writeGpu(path.join(dirs.home, "gpu"), 12);
      // The chat recommendation's file is on disk: the folder scan registers it.
      fs.mkdirSync(path.join(dirs.data, "models", "llm"), { recursive: true });
      fs.writeFileSync(path.join(dirs.data, "models", "llm", CHAT_FILE), "gguf");
      // The image recommendation's download never gets past its first piece.
      hub = await startFakeHub(path.join(dirs.home, "hub"), { [IMAGE_FILE]: { size: 1 << 20, mode: "stall", chunk: 4096 } });
    },
    env: (dirs) => ({ ...gpuEnv(path.join(dirs.home, "gpu")), TOLVANGER_HUB_URL: hub.url }),
  });
  const { page } = await openPage(browser, t, host, { cleanup: () => hub.stop() });
  const answers = await holdAnswers(page, (request) => request.cmd === "list_models");
  await page.goto(host.url);
  await page.getByRole("link", { name: "Models" }).waitFor(SLOW);

  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__TOLVANGER__.invoke(c, a), [cmd, args]);
  // The download's record is written before its first byte.
  const request = { name: "Stable Diffusion 1.5", hf_repo_id: "stable-diffusion-v1-5/stable-diffusion-v1-5", hf_filename: IMAGE_FILE, model_type: "image_gen", is_baseline: true };
  await page.evaluate((r) => void window.__TOLVANGER__.invoke("download_model", { request: r }).catch(() => {}), request);
  let downloading;
  for (let i = 0; i < 600 && !downloading; i++) {
    downloading = (await invoke("list_models", {})).find((m) => m.hf_filename === IMAGE_FILE && m.status === "downloading");
    if (!downloading) await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(downloading, "the download's record is there");

  // A reload straight onto the screen, with a cache that knows no list.
  answers.hold();
  await page.goto(`http://127.0.0.1:${host.port}/models`);
  await page.getByText("Basic tier").waitFor(SLOW);
  const chatCard = page.getByTestId(`recommendation-${CHAT_FILE}`);
  const imageCard = page.getByTestId(`recommendation-${IMAGE_FILE}`);
  await answers.waitHeld(1);
  for (const card of [chatCard, imageCard]) {
    await card.getByRole("status", { name: "Checking installed models" }).waitFor();
    assert.equal(await card.getByRole("button").count(), 0);
    assert.equal(await card.getByText("Installed", { exact: true }).count(), 0);
  }
  assert.equal(await page.getByRole("button", { name: "Install" }).count(), 0);
  assert.equal(answers.handed("list_models"), 0, "the list has still not answered");
  await shot(page, "models-list-pending.png", 1000);

  answers.release();
  await chatCard.getByText("Installed", { exact: true }).waitFor(SLOW);
  const install = imageCard.getByRole("button", { name: "Install" });
  await install.waitFor();
  assert.equal(await install.isDisabled(), true);
  await page.getByTestId("download-row").getByText("Stable Diffusion 1.5").waitFor();
  assert.equal(await page.getByRole("status", { name: "Checking installed models" }).count(), 0);
  await shot(page, "models-list-known.png", 1000);
  await invoke("cancel_download", { modelId: downloading.id });
});

test("Settings: Uninstall shows at once that it works while get_models_size has not answered", async (t) => {
  const host = await startWebhost([], { machine: true, prepare: (dirs) => finishedSetup(dirs) });
  const { page, traffic } = await openPage(browser, t, host);
  const answers = await holdAnswers(page, (request) => request.cmd === "get_models_size");
  await page.goto(host.url);
  await page.getByRole("link", { name: "Settings" }).click(SLOW);
  const uninstall = page.getByRole("region", { name: "Danger Zone" }).getByRole("button", { name: "Uninstall" });
  await uninstall.waitFor();

  answers.hold();
  await uninstall.click();
  // Drawn by the press itself, before any answer could have come.
  assert.equal(await uninstall.isDisabled(), true);
  assert.equal(await uninstall.getAttribute("aria-busy"), "true");
  assert.equal(await uninstall.locator("svg.animate-spin").count(), 1);
  await answers.waitHeld(1);
  assert.equal(traffic.calls("get_models_size").length, 1);
  assert.equal(await page.getByRole("dialog").count(), 0);
  await shot(page, "settings-uninstall-measuring.png");

  answers.release();
  await page.getByRole("dialog", { name: "This will remove Tolvanger and all installed AI components." }).waitFor(SLOW);
  assert.equal(await uninstall.count(), 0);
  await page.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await uninstall.isDisabled(), false);
  assert.equal(await uninstall.getAttribute("aria-busy"), "false");
});
