// A generation job outlives its screen, in Chromium against the loopback
// host: the real dispatcher and image command, the fake ComfyUI on loopback.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, machine, startFakeComfyui, writeGpu } from "./lib/doubles.mjs";
import { gotoRoute, openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(120_000) };

const browser = useBrowser();

// A picture the browser draws, for ComfyUI to hand out.
async function picture() {
  const page = await browser.context.newPage();
  const png = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 128;
    const g = canvas.getContext("2d");
    g.fillStyle = "#e11d48";
    g.fillRect(0, 0, 128, 128);
    g.fillStyle = "#fafafa";
    g.fillRect(32, 32, 64, 64);
    return canvas.toDataURL("image/png").split(",")[1];
  });
  await page.close();
  return png;
}

test("an image job left for another screen is shown running on return, then its image", async (t) => {
  const png = await picture();
  const done = { outputs: { "9": { images: [{ filename: "ComfyUI_00001_.png", subfolder: "", type: "output" }] } }, files: { "ComfyUI_00001_.png": png } };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tolvanger-return-"));
  // ComfyUI takes the job and does not finish it until the test says so.
  const comfy = await startFakeComfyui(dir, { ...done, history: "never" });
  writeGpu(path.join(dir, "gpu"), 24);
  let host;
  try {
    host = await startWebhost([], {
      machine: true,
      env: gpuEnv(path.join(dir, "gpu")),
      prepare: (dirs) => {
        machine(dirs);
        finishedSetup(dirs, { comfyui_port: comfy.port });
      },
    });
  } catch (e) {
    await comfy.stop();
    throw e;
  }
  const { page, traffic } = await openPage(browser, t, host, {
    cleanup: async () => {
      await comfy.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  });
  await gotoRoute(page, host, "/image");
  await page.getByRole("heading", { name: "Image Generation" }).waitFor(SLOW);

  await page.getByLabel("Prompt", { exact: true }).fill("a red square on a white one");
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await page.getByTestId("generation-progress").waitFor(SLOW);
  const prompts = () => comfy.requests().filter((r) => r.method === "POST" && r.path === "/prompt");
  await traffic.until(() => prompts().length > 0);

  // Away, through the sidebar: the page stays loaded and the job runs on.
  await page.getByRole("link", { name: "Models" }).click();
  await page.getByRole("heading", { name: "Models", level: 1 }).waitFor(SLOW);
  await page.getByRole("link", { name: "Image Gen" }).click();
  await page.getByRole("heading", { name: "Image Generation" }).waitFor(SLOW);

  // Shown running: the progress, and a Generate that starts nothing more.
  await page.getByTestId("generation-progress").waitFor(SLOW);
  // While a job runs the Generate button shows its status.
  const running = page.getByTestId("generate-footer").getByRole("button");
  assert.equal(await running.isDisabled(), true, await running.textContent());
  assert.notEqual(await running.textContent(), "Generate");
  assert.equal(await page.getByTestId("thumbnail").count(), 0);
  await shot(page, "image-job-on-return.png", 800);

  // ComfyUI finishes the job: its image comes to the screen shown now.
  comfy.setScenario(done);
  const shown = page.getByTestId("selected-image");
  await shown.waitFor(SLOW);
  assert.equal(await shown.getAttribute("alt"), "ComfyUI_00001_.png");
  assert.equal(await shown.evaluate((img) => img.decode().then(() => img.naturalWidth)), 128);
  assert.equal(await page.getByTestId("generation-progress").count(), 0);
  assert.equal(traffic.calls("generate_image").length, 1);
  assert.equal(prompts().length, 1);
  await shot(page, "image-job-returned.png", 800);
});
