// The Settings screen in Chromium against the loopback host: the real
// dispatcher, the updater against a release on a loopback HTTPS server signed
// at test time, the fake GPU library for re-scans and the real uninstall over
// temporary folders with the stand-in wsl.exe in test mode.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, writeGpu } from "./lib/doubles.mjs";
import { holdAnswers } from "./lib/hold.mjs";
import { openPage, shot } from "./lib/page.mjs";
import { makeSigningKey, startReleaseServer } from "./lib/update_release.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(60_000) };
const POLLED = ["get_orchestrator_status", "check_llm_health", "check_comfyui_health", "get_config"];

const browser = useBrowser();

async function open(t, hostArgs, options, { beforeGoto } = {}) {
  const host = await startWebhost(hostArgs, options);
  const { page, traffic } = await openPage(browser, t, host);
  await beforeGoto?.(page);
  await page.goto(host.url);
  await page.getByRole("link", { name: "Settings" }).waitFor(SLOW);
  return { host, page, traffic };
}

async function showSettings(page) {
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
}

const field = (page, name) => page.getByRole("textbox", { name, exact: true });

test("until the configuration answers, the default ports and distribution show and the folders cannot be opened", async (t) => {
  // The screen's answers to get_config are kept back; the first one of each
  // page load (the start-up's) passes.
  let answers;
  const { page, host } = await open(t, [], { machine: true, prepare: (dirs) => finishedSetup(dirs, { wsl_distro: "Ubuntu-24.04", orchestrator_port: 9570, llm_server_port: 9571, comfyui_port: 9572 }) }, {
    beforeGoto: async (p) => {
      answers = await holdAnswers(p, (request, nth) => request.cmd === "get_config" && nth > 0);
    },
  });
  // A fresh page straight on the screen, so no other screen has read the configuration.
  answers.hold();
  await page.goto(`http://127.0.0.1:${host.port}/settings`);
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor(SLOW);
  await page.waitForFunction(() => document.body.textContent.includes("Tolvanger v"));
  for (const [name, value] of [["Orchestrator", "9470"], ["LLM Server", "9471"], ["ComfyUI", "9472"], ["Distribution", "Ubuntu"]])
    assert.equal(await field(page, name).inputValue(), value);
  for (const name of ["Open Models Directory", "Open Outputs Directory"]) {
    assert.equal(await page.getByRole("button", { name }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name }).getAttribute("title"), "Directory not created yet");
  }
  await answers.waitHeld(1);

  answers.release();
  await page.waitForFunction(() => [...document.querySelectorAll("input")].some((i) => i.value === "9570"));
  for (const [name, value] of [["Orchestrator", "9570"], ["LLM Server", "9571"], ["ComfyUI", "9572"], ["Distribution", "Ubuntu-24.04"]])
    assert.equal(await field(page, name).inputValue(), value);
  assert.equal(await page.getByTestId("folder-Models Directory").textContent(), path.join(host.dirs.data, "models"));
  assert.equal(await page.getByRole("button", { name: "Open Models Directory" }).getAttribute("title"), "Open in Explorer");
});

test("updates: a bad signature is refused in red and replaces nothing; a good one installs with progress and restarts", async (t) => {
  const oldExe = "#!/bin/sh\necho old tolvanger\n";
  const pkg = crypto.randomBytes(200_000);
  const key = makeSigningKey();
  let release;
  let exe;
  let record;
  const { page, host } = await open(
    t,
    (dirs) => {
      exe = path.join(dirs.home, "tolvanger");
      record = path.join(dirs.home, "restarts");
      fs.writeFileSync(exe, oldExe, { mode: 0o755 });
      fs.writeFileSync(path.join(dirs.home, "update.key"), key.setting);
      return ["--update-endpoint", release.endpoint, "--update-ca", release.ca, "--update-key", path.join(dirs.home, "update.key"), "--update-executable", exe, "--record", record];
    },
    {
      machine: true,
      prepare: async (dirs) => {
        finishedSetup(dirs);
        release = await startReleaseServer(path.join(dirs.home, "release"));
        release.publish({ version: "0.3.0", pkg, key, signedBytes: Buffer.from("some other bytes") });
      },
    },
  );
  t.after(() => release.stop());
  await showSettings(page);
  await page.getByText("Tolvanger v0.2.2").waitFor(SLOW);

  const status = page.getByTestId("update-status");
  await page.getByRole("button", { name: "Check for Updates" }).click();
  await status.getByText("v0.3.0 is available").waitFor(SLOW);
  await page.getByRole("button", { name: "Update to v0.3.0" }).click();
  await status.getByText(/signature is not valid/).waitFor(SLOW);
  assert.match(await status.getAttribute("class"), /text-red-400/);
  assert.equal(fs.readFileSync(exe, "utf8"), oldExe);
  await page.getByRole("button", { name: "Check for Updates" }).waitFor();

  release.publish({ version: "0.3.0", pkg, key, slow: true });
  await page.getByRole("button", { name: "Check for Updates" }).click();
  await status.getByText("v0.3.0 is available").waitFor(SLOW);
  // Every status line the download passes through, as the page draws it.
  await page.evaluate(() => {
    window.__statusLines = [];
    new MutationObserver(() => {
      const text = document.querySelector("[data-testid=update-status]")?.textContent;
      if (text && window.__statusLines.at(-1) !== text) window.__statusLines.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole("button", { name: "Update to v0.3.0" }).click();
  await status.getByText("Update installed \u2014 restart to apply").waitFor(SLOW);
  const lines = await page.evaluate(() => window.__statusLines);
  const percents = lines.filter((l) => l.startsWith("Downloading... ")).map((l) => Number(/(\d+)%$/.exec(l)[1]));
  assert.equal(percents[0], 0, lines.join(" | "));
  assert.ok(percents.some((p) => p > 0 && p < 100), lines.join(" | "));
  assert.deepEqual([...percents].sort((a, b) => a - b), percents);
  assert.equal(lines.at(-1), "Update installed \u2014 restart to apply");
  assert.ok(fs.readFileSync(exe).equals(pkg));
  await shot(page, "settings-update.png");

  await page.getByRole("button", { name: "Restart Now" }).click();
  await host.exited;
  assert.equal(fs.readFileSync(record, "utf8"), "restart\n");
});

test("a re-scan that finds another tier says so and updates the sidebar; the uninstall deletes the models and stops every poll", async (t) => {
  let gpu;
  const { page, host, traffic } = await open(t, [], {
    machine: true,
    prepare: (dirs) => {
      finishedSetup(dirs);
      gpu = path.join(dirs.home, "gpu");
      writeGpu(gpu, 12);
      fs.mkdirSync(path.join(dirs.data, "models", "llm"), { recursive: true });
      fs.writeFileSync(path.join(dirs.data, "models", "llm", "a.gguf"), "x".repeat(1000));
    },
    env: (dirs) => gpuEnv(path.join(dirs.home, "gpu")),
  });
  await page.locator('nav [title="Video Gen requires more VRAM"]').waitFor(SLOW);
  await showSettings(page);
  await page.getByTestId("hardware-line").getByText("12 GB VRAM \u2014 Basic tier").waitFor(SLOW);

  writeGpu(gpu, 24);
  await page.getByRole("button", { name: "Re-scan Hardware" }).click();
  await page
    .getByText("Hardware change detected! Tier updated from Basic to Ultra. Visit the Models page to see updated recommendations.")
    .waitFor(SLOW);
  await page.getByTestId("hardware-line").getByText("24 GB VRAM \u2014 Ultra tier").waitFor();
  await page.getByRole("link", { name: "Video Gen" }).waitFor();
  assert.equal(await page.locator('nav [title="Video Gen requires more VRAM"]').count(), 0);
  await shot(page, "settings.png");

  await page.getByRole("button", { name: "Uninstall" }).click();
  await page.getByText("This will remove Tolvanger and all installed AI components.").waitFor(SLOW);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByText("Do you want to delete your AI models? This will free up 0.0 GB of disk space.").waitFor();
  await page.getByRole("button", { name: "Yes, delete models" }).click();
  await page.getByText("Tolvanger has been uninstalled.").waitFor(SLOW);

  const [request] = traffic.calls("uninstall_tolvanger");
  assert.deepEqual(request.args, { deleteModels: true });
  const reply = traffic.reply(request);
  assert.equal(reply.ok, true);
  assert.equal(reply.value.models_deleted, true);
  assert.ok(reply.value.errors.length > 0, "the stand-in machine has no distribution to clean");
  assert.deepEqual(await page.getByTestId("uninstall-error").allTextContents(), reply.value.errors);
  await page.getByText("You can safely close this window.").waitFor();
  assert.equal(await page.getByText("Danger Zone").count(), 0);
  assert.equal(fs.existsSync(path.join(host.dirs.data, "models")), false);
  await shot(page, "settings-uninstalled.png");

  // Two poll periods and more: nothing asks for a status, so nothing writes
  // the removed application folder back.
  const sentBefore = traffic.sent.length;
  await new Promise((r) => setTimeout(r, 7000));
  assert.deepEqual(traffic.sent.slice(sentBefore).map((m) => m.cmd).filter((c) => POLLED.includes(c)), []);
  assert.equal(fs.existsSync(path.join(host.dirs.config, "tolvanger")), false);
});
