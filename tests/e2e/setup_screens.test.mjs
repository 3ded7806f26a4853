// The shell, the setup wizard and the installation page in Chromium against
// the loopback host: the real dispatcher, the stand-in wsl.exe in test mode
// over a temporary machine, and the stand-in shutdown.exe.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { useBrowser } from "./lib/browser.mjs";
import { gpuEnv, machine, SETUP_STEPS as STEPS, startFakeHub, storedState, writeGpu, writeGpus, writeJson } from "./lib/doubles.mjs";
import { gotoFrozen } from "./lib/page.mjs";
import { endServices } from "./lib/services.mjs";
import { texts, watchTexts } from "./lib/shown.mjs";
import { recordTraffic } from "./lib/traffic.mjs";
import { artifactsDir, freePort, startWebhost, webhostPath } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const doubles = path.resolve(here, "..", "doubles");
const buildDir = path.resolve(path.dirname(webhostPath), "..");

const browser = useBrowser(async (b) => {
  await watchTexts(b.context, ["steps-complete", "percent", "baseline-percent"]);
});

// Commands that start programs take seconds on a busy machine.
const SLOW = { timeout: scaled(120_000) };

// A host and a page for one test; both end with the test. With `frozen`
// (what it shows once loaded) the page's timers stand still until then, so
// the wizard's 2 s loading timer never beats the backend's answer to whether
// a setup is under way.
async function open(t, options, args = [], { frozen, viewport } = {}) {
  const host = await startWebhost(args, { machine: true, ...options });
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const traffic = recordTraffic(page);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await page.close();
    const { code, signal } = await host.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.deepEqual(errors, []);
  });
  if (frozen) await gotoFrozen(page, t, host.url, frozen(page), new Date("2026-03-02T14:00:00Z"));
  else await page.goto(host.url);
  return { host, page, traffic };
}

async function shot(page, name) {
  if (!artifactsDir) return;
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}

test("a fresh machine walks the wizard: welcome, hardware and storage with the chosen folder", async (t) => {
  const chosen = "/srv/models";
  const { page } = await open(
    t,
    {
      prepare: (dirs) => {
        machine(dirs);
        writeJson(path.join(dirs.home, "dialogs.json"), { open: chosen });
      },
    },
    (dirs) => ["--dialog-answers", path.join(dirs.home, "dialogs.json")],
  );
  await page.getByRole("heading", { name: "Welcome to Tolvanger" }).waitFor(SLOW);
  await page.getByText("Local AI made simple.").waitFor();
  await shot(page, "setup-welcome.png");

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("heading", { name: "Hardware Detection" }).waitFor();
  // The page shows what detection answers: its result, or its failure.
  await page.locator("text=/Detection failed|RAM/").first().waitFor(SLOW);
  await shot(page, "setup-hardware.png");

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("heading", { name: "Model Storage" }).waitFor();
  const field = page.getByRole("textbox", { name: "Model storage folder" });
  // The configured folder shows until one is chosen.
  await page.waitForFunction(() => document.querySelector("input")?.value.includes("tolvanger"), null, SLOW);
  await page.getByRole("button", { name: "Browse" }).click();
  await page.waitForFunction((v) => document.querySelector("input")?.value === v, chosen);
  assert.equal(await field.inputValue(), chosen);
  await shot(page, "setup-storage.png");
});

test("the main layout after setup: /foo becomes the Dashboard and no screen is gated without hardware data", async (t) => {
  const { page, host } = await open(t, {
    prepare: (dirs) => {
      machine(dirs);
      writeJson(path.join(dirs.config, "tolvanger", "config.json"), {
        models_dir: path.join(dirs.data, "models"),
        outputs_dir: path.join(dirs.data, "outputs"),
        wsl_distro: "Ubuntu",
        orchestrator_port: 9470,
        llm_server_port: 9471,
        comfyui_port: 9472,
        first_run_complete: true,
      });
    },
  });
  await page.getByRole("heading", { name: "Tolvanger", exact: true }).waitFor(SLOW);
  await page.goto(`http://127.0.0.1:${host.port}/foo`);
  await page.getByRole("heading", { name: "Tolvanger", exact: true }).waitFor(SLOW);
  assert.equal(new URL(page.url()).pathname, "/");
  const titles = await page.locator("nav [title]").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
  assert.equal(titles.length, 6);
});

// The page's own palette, as the browser computes it.
const BRAND = "rgb(225, 29, 72)";
const ZINC_400 = "oklch(0.705 0.015 286.067)";

test("a setup in progress opens on the installation page under its centred header; Start Setup scans first", async (t) => {
  const { page } = await open(t, {
    prepare: (dirs) => {
      machine(dirs);
      storedState(dirs, { enable_wsl: "completed" });
    },
  }, [], { frozen: (page) => page.getByRole("heading", { name: "Installing Tolvanger" }) });
  // The header: the swords icon, the title and the line under it, one above
  // the other, each centred over the column.
  const header = page.getByTestId("install-header");
  const parts = [header.locator("svg.lucide-swords"), page.getByRole("heading", { name: "Installing Tolvanger" }), page.getByText("Setting up your local AI environment")];
  const look = await Promise.all(
    parts.map((p) =>
      p.evaluate((el) => {
        const s = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        return { centre: Math.round(box.left + box.width / 2), top: box.top, width: box.width, height: box.height, size: s.fontSize, weight: s.fontWeight, color: s.color };
      }),
    ),
  );
  const column = await header.evaluate((el) => {
    const box = el.getBoundingClientRect();
    return Math.round(box.left + box.width / 2);
  });
  const [icon, title, line] = look;
  for (const part of look) assert.ok(Math.abs(part.centre - column) <= 1, `${JSON.stringify(part)} is not centred on ${column}`);
  assert.ok(icon.top < title.top && title.top < line.top, "icon, title and line stand one below the other");
  assert.deepEqual([icon.width, icon.height, icon.color], [40, 40, BRAND]);
  assert.deepEqual([title.size, title.weight, title.color], ["20px", "700", "rgb(255, 255, 255)"]);
  assert.deepEqual([line.size, line.color], ["14px", ZINC_400]);
  await page.getByTestId("step-wsl_config").waitFor(SLOW);
  assert.equal(await page.getByTestId("step-enable_wsl").getAttribute("data-status"), "completed");
  assert.match(await page.getByTestId("steps-complete").textContent(), /^\d\/9 steps complete$/);
  await page.getByText("Will auto-download after installation completes").waitFor();
  await shot(page, "setup-installation.png");

  await page.getByRole("button", { name: "Continue Setup" }).click();
  await page.getByTestId("scan-panel").waitFor();
  // Either the scan's result or its failure; a failed scan starts no run.
  await page.locator("text=/System scan complete|Scan failed/").waitFor(SLOW);
});

test("a WSL failure on the packages step brings up the restart dialog, and Restart now reaches shutdown.exe", async (t) => {
  const error = "apt-get failed: Error code: Wsl/Service/CreateInstance/0X80370102";
  const { page, host } = await open(t, {
    prepare: (dirs) => {
      machine(dirs);
      storedState(dirs, { enable_wsl: "completed", system_packages: "failed" }, { system_packages: error });
    },
  }, [], { frozen: (page) => page.getByText("Restart Required") });
  await page.getByText(error).waitFor();
  await shot(page, "setup-restart.png");
  await page.getByRole("button", { name: "Restart now" }).click();
  const log = path.join(host.dirs.machine, "shutdown.log");
  for (let i = 0; i < 1200 && !fs.existsSync(log); i++) await new Promise((r) => setTimeout(r, 100));
  const request = JSON.parse(fs.readFileSync(log, "utf8").trim().split("\n")[0]);
  assert.deepEqual(request.argv, ["/r", "/t", "5", "/c", "Tolvanger requires a restart to complete WSL2 setup"]);
});


test("at the window's minimum size the wizard's card scrolls whole into view, two GPUs listed", async (t) => {
  const { page } = await open(
    t,
    {
      env: (dirs) => gpuEnv(path.join(dirs.home, "gpu")),
      prepare: (dirs) => {
        machine(dirs);
        // An old driver: each GPU's card carries its warning, and the first
        // GPU's 12 GB add the note on video generation.
        writeGpus(
          path.join(dirs.home, "gpu"),
          [
            { name: "NVIDIA GeForce RTX 3060", gib: 12 },
            { name: "NVIDIA GeForce RTX 3050", gib: 8 },
          ],
          "560.94",
        );
      },
    },
    [],
    { frozen: (page) => page.getByRole("heading", { name: "Welcome to Tolvanger" }), viewport: { width: 900, height: 600 } },
  );
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("NVIDIA GeForce RTX 3050").waitFor(SLOW);
  await page.getByText("Video generation requires 16+ GB VRAM. Chat and image generation are fully supported.").waitFor(SLOW);
  const card = page.getByTestId("wizard-card");
  assert.ok((await card.boundingBox()).height > 600, "the card is taller than the window");
  // Each part of the card, from the page indicator at its top to the footer,
  // can be brought into the window.
  for (const [what, part] of [
    ["the page indicator", page.getByTestId("page-indicator")],
    ["the heading", page.getByRole("heading", { name: "Hardware Detection" })],
    ["the second GPU", page.getByText("NVIDIA GeForce RTX 3050")],
    ["Next", page.getByRole("button", { name: "Next" })],
  ]) {
    await part.scrollIntoViewIfNeeded();
    const box = await part.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 600, `${what} stays outside the window at ${JSON.stringify(box)}`);
  }
  // Both ends of the card in the window: scrolled to the top, then to the end.
  if (artifactsDir) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    await page.getByTestId("page-indicator").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifactsDir, "setup-hardware-900x600-top.png") });
    await page.getByRole("button", { name: "Next" }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(artifactsDir, "setup-hardware-900x600-end.png") });
  }
});

test("after a reload during a running step the page shows that step running, offers no start, and takes its end", async (t) => {
  // Every step runs this script, which waits until the test lets it end.
  const { page, host, traffic } = await open(
    t,
    {
      prepare: (dirs) => {
        machine(dirs);
        storedState(dirs, {});
        const release = path.join(dirs.home, "release");
        fs.writeFileSync(
          path.join(dirs.home, "step.sh"),
          `echo "step begins"\nwhile [ ! -e '${release}' ]; do sleep 0.1; done\necho "step ends"\n`,
        );
      },
    },
    (dirs) => ["--step-script", path.join(dirs.home, "step.sh")],
    { frozen: (page) => [page.getByRole("heading", { name: "Installing Tolvanger" }), page.getByTestId("step-wsl_config")] },
  );
  const mainButton = page.getByRole("button", { name: /^(Start|Continue) Setup$/ });
  await mainButton.click();
  // The scan comes first; after a failed one the next press runs without it.
  await page.locator("text=/System scan complete|Scan failed/").waitFor(SLOW);
  if (await page.getByText("Scan failed").count()) await mainButton.click();
  const status = (id) => page.getByTestId(`step-${id}`).getAttribute("data-status");
  await page.getByTestId("step-log").getByText("step begins").waitFor(SLOW);
  // The page re-reads the state after the step's status event.
  await page.waitForFunction(() => document.querySelector("[data-testid=step-enable_wsl]")?.dataset.status === "running", null, SLOW);

  // The reloaded page's loading decision must not race its 2 s timer.
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(new Date(now + 1000));
  const reloaded = Date.now();
  await page.reload();
  await page.getByRole("heading", { name: "Installing Tolvanger" }).waitFor(SLOW);
  await page.getByTestId("step-wsl_config").waitFor(SLOW);
  assert.equal(await status("enable_wsl"), "running");
  await page.getByText("Installing... please wait").waitFor();
  assert.equal(await mainButton.count(), 0, "the page offers to start while a step runs");
  await shot(page, "setup-reload-running.png");

  // The step ends: the page learns it from the backend's events.
  fs.writeFileSync(path.join(host.dirs.home, "release"), "");
  await page.waitForFunction(() => document.querySelector("[data-testid=step-enable_wsl]")?.dataset.status === "completed", null, SLOW);
  await page.getByRole("button", { name: "Continue Setup" }).waitFor();
  assert.equal(await page.getByText("Installing... please wait").count(), 0);
  const afterReload = traffic.log().filter((c) => c.cmd === "run_setup_step" && c.at >= reloaded);
  assert.deepEqual(afterReload, [], "the reloaded page started a step");
});


test("the whole installation through the real commands: scan, eight steps one at a time, the baseline download, then the main layout", async (t) => {
  let hub;
  t.after(() => hub?.stop());
  const ports = { orchestrator: await freePort(), llm: await freePort(), comfyui: await freePort() };
  let baseline;
  // The main layout starts the services. When the test ends the page closes
  // first, so nothing starts them again, then they end, before the folders go.
  let opened;
  t.after(async () => {
    await opened?.close();
    await endServices(ports);
  });

  const { page, host, traffic } = await open(
    t,
    {
      env: (dirs) => ({ ...gpuEnv(path.join(dirs.home, "gpu")), TOLVANGER_HUB_URL: hub.url }),
      prepare: async (dirs) => {
        writeGpu(path.join(dirs.home, "gpu"), 12, "NVIDIA GeForce RTX 4070");
        hub = await startFakeHub(path.join(dirs.home, "hub"), {});
        // WSL is there, Ubuntu not yet: its console install registers it with
        // a user. The distribution's programs are the Linux doubles the step
        // tests use (apt-get, git, cmake, pip, nvidia-smi, ...).
        const distro = path.join(dirs.machine, "distros", "Ubuntu");
        fs.mkdirSync(path.join(distro, "bin"), { recursive: true });
        for (const name of fs.readdirSync(path.join(doubles, "linux")))
          fs.symlinkSync(path.join(doubles, "linux", name), path.join(distro, "bin", name));
        fs.mkdirSync(path.join(distro, "fs", "usr-local"), { recursive: true });
        fs.mkdirSync(path.join(distro, "scenario"), { recursive: true });
        fs.mkdirSync(path.join(dirs.machine, "hooks"));
        fs.writeFileSync(
          path.join(dirs.machine, "hooks", "install"),
          '#!/bin/sh\necho Ubuntu >>"$WSL_ROOT/distributions"\nmkdir -p "$WSL_ROOT/distros/Ubuntu/home/alice"\necho alice >"$WSL_ROOT/distros/Ubuntu/user"\n',
          { mode: 0o755 },
        );
        storedState(dirs, {});
        writeJson(path.join(dirs.config, "tolvanger", "config.json"), {
          models_dir: path.join(dirs.data, "models"),
          outputs_dir: path.join(dirs.data, "outputs"),
          wsl_distro: "Ubuntu",
          orchestrator_port: ports.orchestrator,
          llm_server_port: ports.llm,
          comfyui_port: ports.comfyui,
          first_run_complete: false,
        });
        // The chat model recommended for this GPU, served in two halves a
        // while apart, so the page shows the half-way mark.
        const run = (...argv) =>
          execFileSync(path.join(buildDir, "bin", "tolvanger-invoke"), argv, {
            env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, ...gpuEnv(path.join(dirs.home, "gpu")) },
            encoding: "utf8",
          });
        const systemInfo = JSON.parse(run("detect_hardware"));
        baseline = JSON.parse(run("get_recommendations", JSON.stringify({ systemInfo }))).chat_model;
        assert.ok(baseline.hf_filename, JSON.stringify(baseline));
        hub.answer({ [baseline.hf_filename]: { size: 8192, mode: "slow", chunk: 4096, interval: 1.5 } });
      },
    },
    [],
    { frozen: (page) => [page.getByRole("heading", { name: "Installing Tolvanger" }), page.getByTestId("step-wsl_config")] },
  );
  opened = page;
  await page.getByRole("button", { name: "Start Setup" }).click();
  await page.getByRole("heading", { name: "Tolvanger", exact: true }).waitFor({ timeout: scaled(600_000) });

  const log = traffic.log();
  const runs = log.filter((c) => c.cmd === "run_setup_step");
  const scan = log.findIndex((c) => c.cmd === "scan_system");
  assert.ok(scan >= 0 && scan < log.indexOf(runs[0]), "the scan comes first");
  assert.deepEqual(runs.map((c) => c.args.stepId), STEPS);
  for (let i = 1; i < runs.length; i++) assert.ok(runs[i].at >= runs[i - 1].done, `${runs[i].args.stepId} began before ${runs[i - 1].args.stepId} ended`);
  assert.ok((await texts(page, "steps-complete")).includes("4/9 steps complete"));
  assert.ok((await texts(page, "percent")).includes("44%"));
  assert.ok((await texts(page, "baseline-percent")).includes("50.0%"), JSON.stringify(await texts(page, "baseline-percent")));

  const download = log.find((c) => c.cmd === "download_model");
  assert.deepEqual(download.args, {
    request: { name: baseline.name, hf_repo_id: baseline.hf_repo_id, hf_filename: baseline.hf_filename, model_type: "llm", is_baseline: true },
  });
  // The download's first "complete" ends the baseline, and 1.5 s later the
  // wizard completes the first run: it reads the configuration and hands it
  // to complete_setup.
  const complete = traffic.received.find((m) => m.event === "download-progress" && m.payload.status === "complete");
  const finished = log.findIndex((c) => c.cmd === "get_config" && c.at >= traffic.at(complete));
  assert.ok(complete && finished >= 0);
  const waited = log[finished].at - traffic.at(complete);
  assert.ok(waited >= 1450 && waited < 6000, `completion began ${waited} ms after the baseline`);
  assert.equal(log.slice(finished + 1).find((c) => c.cmd !== "get_config")?.cmd, "complete_setup");
  const stored = JSON.parse(fs.readFileSync(path.join(host.dirs.config, "tolvanger", "config.json"), "utf8"));
  assert.equal(stored.first_run_complete, true);
  assert.ok(fs.existsSync(path.join(host.dirs.data, "models", "llm", baseline.hf_filename)));

  // The Dashboard starts the services it finds; its start ends before the
  // host does, so nothing it launched outlives the test.
  await page.getByTestId("main-button").filter({ hasNotText: /\.\.\.$/ }).waitFor(SLOW);
  await page.waitForFunction(() => !document.querySelector('[data-testid="main-button"]')?.disabled, null, SLOW);
  await shot(page, "setup-finished.png");
});
