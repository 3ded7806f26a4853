// The Models screen in Chromium against the loopback host: the real
// dispatcher and registry, the fake GPU library for the tier and the fake hub
// for the downloads.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, startFakeHub, writeGpu } from "./lib/doubles.mjs";
import { openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(60_000) };
const CHAT_FILE = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf";
const IMAGE_FILE = "v1-5-pruned-emaonly.safetensors";
const ENTRY_CHAT_FILE = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

const browser = useBrowser();

// A host on a machine with one GPU of `gib` GiB and the fake hub serving
// `files`; the page opened on the Models screen.
async function open(t, { gib, files, prepare }) {
  let hub;
  const host = await startWebhost([], {
    machine: true,
    prepare: async (dirs) => {
      finishedSetup(dirs);
      writeGpu(path.join(dirs.home, "gpu"), gib);
      hub = await startFakeHub(path.join(dirs.home, "hub"), files);
      await prepare?.(dirs);
    },
    env: (dirs) => ({ ...gpuEnv(path.join(dirs.home, "gpu")), TOLVANGER_HUB_URL: hub.url }),
  });
  const { page, traffic } = await openPage(browser, t, host, { cleanup: () => hub.stop() });
  await page.goto(host.url);
  await page.getByRole("link", { name: "Models" }).click(SLOW);
  await page.getByRole("heading", { name: "Models", level: 1 }).waitFor();
  return { host, page, traffic };
}

test("installs a recommendation with live progress, refuses a second download of the file and lists it when complete", async (t) => {
  // 1000 bytes in pieces of 427 every 12 s: the first event is exactly 0.427,
  // and it is still the last one when the next poll shows the row.
  const { host, page, traffic } = await open(t, {
    gib: 12,
    files: { [IMAGE_FILE]: { size: 1000, mode: "slow", chunk: 427, interval: 12 } },
    // A chat model of 4,920,000,000 bytes (a sparse file) that the folder scan registers.
    prepare: (dirs) => {
      const llm = path.join(dirs.data, "models", "llm");
      fs.mkdirSync(llm, { recursive: true });
      fs.closeSync(fs.openSync(path.join(llm, CHAT_FILE), "w"));
      fs.truncateSync(path.join(llm, CHAT_FILE), 4_920_000_000);
    },
  });
  await page.getByText("Basic tier").waitFor(SLOW);
  for (const heading of ["Chat Model", "Image Generation"]) await page.getByRole("heading", { name: heading }).waitFor();
  assert.equal(await page.getByRole("heading", { name: "Video Generation" }).count(), 0);

  // The scanned file has the chat recommendation's name, so that card counts as installed.
  const chatCard = page.getByTestId(`recommendation-${CHAT_FILE}`);
  await chatCard.getByText("Installed").waitFor(SLOW);
  await page.getByText("Installed (1)").waitFor();
  const scanned = page.locator("li", { hasText: "Meta-Llama-3.1-8B-Instruct-Q4_K_M" });
  assert.equal(await scanned.getByTestId("model-size").textContent(), "4.6 GB (GGUF)");

  const install = page.getByTestId(`recommendation-${IMAGE_FILE}`).getByRole("button", { name: "Install" });
  await install.click();
  const [request] = await traffic.until(() => (traffic.calls("download_model").length ? traffic.calls("download_model") : null));
  assert.deepEqual(request.args, {
    request: { name: "Stable Diffusion 1.5", hf_repo_id: "stable-diffusion-v1-5/stable-diffusion-v1-5", hf_filename: IMAGE_FILE, model_type: "image_gen", is_baseline: true },
  });
  assert.equal(await install.isDisabled(), true);

  const row = page.getByTestId("download-row");
  await row.getByText("Stable Diffusion 1.5").waitFor(SLOW);
  await row.getByTestId("download-percent").getByText("42.7%").waitFor(SLOW);
  await shot(page, "models.png", 1000);

  // The backend refuses a second download of a file that is being written.
  const second = await page.evaluate((r) => window.__TOLVANGER__.invoke("download_model", { request: r }).then(() => "started", (e) => e), request.args.request);
  assert.equal(second, `Download already in progress: ${IMAGE_FILE}`);

  // "complete" refetches the list: the model is installed, as a baseline image model.
  await page.getByTestId(`recommendation-${IMAGE_FILE}`).getByText("Installed").waitFor(SLOW);
  await page.getByText("Installed (2)").waitFor(SLOW);
  assert.equal(await row.count(), 0);
  const done = page.locator("li", { hasText: "Stable Diffusion 1.5" });
  for (const badge of ["Image", "Baseline"]) await done.getByText(badge, { exact: true }).waitFor();
  assert.equal(fs.statSync(path.join(host.dirs.data, "models", "image", IMAGE_FILE)).size, 1000);
  assert.ok(traffic.received.some((m) => m.event === "download-progress" && m.payload.status === "complete"));
  await shot(page, "models-installed.png", 1000);

  // Delete shows while the pointer is over the row, or while it has the
  // keyboard's focus, and removes the file at once.
  const del = scanned.getByRole("button", { name: "Delete Meta-Llama-3.1-8B-Instruct-Q4_K_M" });
  await del.focus();
  assert.ok(await del.evaluate((el) => document.activeElement === el && getComputedStyle(el).opacity === "1"), "the keyboard reaches Delete and shows it");
  await scanned.hover();
  await del.click();
  await page.getByText("Installed (1)").waitFor(SLOW);
  await chatCard.getByRole("button", { name: "Install" }).waitFor();
  assert.equal(fs.existsSync(path.join(host.dirs.data, "models", "llm", CHAT_FILE)), false);
});

test("a tier without image or video recommendations shows only the chat model; a cancelled download leaves the list", async (t) => {
  const { page, traffic } = await open(t, { gib: 8, files: { [ENTRY_CHAT_FILE]: { size: 1 << 20, mode: "stall", chunk: 4096 } } });
  await page.getByText("Entry tier").waitFor(SLOW);
  await page.getByRole("heading", { name: "Chat Model" }).waitFor();
  for (const heading of ["Image Generation", "Video Generation"]) assert.equal(await page.getByRole("heading", { name: heading }).count(), 0);
  await page.getByText("No models installed yet. Use the recommendations above.").waitFor(SLOW);

  await page.getByRole("button", { name: "Install" }).click();
  const row = page.getByTestId("download-row");
  await row.waitFor(SLOW);
  const id = await row.getAttribute("data-model-id");
  await row.getByTitle("Cancel download").click();
  await row.waitFor({ state: "detached", ...SLOW });
  assert.deepEqual(traffic.calls("cancel_download").map((m) => m.args), [{ modelId: id }]);
  assert.ok(traffic.received.some((m) => m.event === "download-progress" && m.payload.model_id === id && m.payload.status === "cancelled"));
  assert.equal(await page.getByText("Installed (0)").count(), 1);
});
