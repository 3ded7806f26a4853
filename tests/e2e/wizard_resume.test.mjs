// The wizard finds an installation under way, in Chromium against the
// loopback host: the real dispatcher, setup state and registry, the stand-in
// wsl.exe in test mode, the stand-in reg (behind a slow double in one test),
// the fake GPU library and the fake hub.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, gpuEnv, machine, SETUP_STEPS, startFakeHub, storedState, writeGpu } from "./lib/doubles.mjs";
import { gotoFrozen, openPage, shot } from "./lib/page.mjs";
import { texts, watchTexts } from "./lib/shown.mjs";
import { freePort, startWebhost, webhostPath } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const bin = path.dirname(webhostPath);
const SLOW = { timeout: scaled(120_000) };

const browser = useBrowser(async (b) => {
  await watchTexts(b.context, ["baseline-percent"]);
});

// The configuration of a first run, on ports of its own: the main layout
// that follows setup probes and starts services there.
async function firstRun(dirs) {
  finishedSetup(dirs, { orchestrator_port: await freePort(), llm_server_port: await freePort(), comfyui_port: await freePort(), first_run_complete: false });
}

// The page's timers stand still until the clock is resumed, so the wizard's
// 2 s timer never beats the backend's answers on a busy machine. The clock
// is the browser context's: every later page shares it.
async function freeze(page) {
  await page.clock.pauseAt(new Date((await page.evaluate(() => Date.now())) + 1000));
}

test("a reload during the baseline download comes back to the installation page with that download, downloaded once", async (t) => {
  let hub;
  let baseline;
  let gate;
  const host = await startWebhost([], {
    machine: true,
    env: (dirs) => ({ ...gpuEnv(path.join(dirs.home, "gpu")), TOLVANGER_HUB_URL: hub.url }),
    prepare: async (dirs) => {
      machine(dirs);
      await firstRun(dirs);
      // Every step done; the first run is not complete: the baseline download is left.
      storedState(dirs, Object.fromEntries(SETUP_STEPS.map((id) => [id, "completed"])), {}, { completedAt: "2026-03-02T15:20:41+01:00" });
      writeGpu(path.join(dirs.home, "gpu"), 12, "NVIDIA GeForce RTX 4070");
      hub = await startFakeHub(path.join(dirs.home, "hub"), {});
      const run = (...argv) =>
        execFileSync(path.join(bin, "tolvanger-invoke"), argv, {
          env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, ...gpuEnv(path.join(dirs.home, "gpu")) },
          encoding: "utf8",
        });
      baseline = JSON.parse(run("get_recommendations", JSON.stringify({ systemInfo: JSON.parse(run("detect_hardware")) }))).chat_model;
      assert.ok(baseline.hf_filename, JSON.stringify(baseline));
      // A quarter of the file at once, the rest once the test opens the gate.
      gate = path.join(dirs.home, "gate");
      hub.answer({ [baseline.hf_filename]: { size: 8192, mode: "slow", chunk: 2048, interval: 0.1, gate } });
    },
  });
  // Registered first, so it runs first: a test that fails midway lets the
  // download end, or the host would wait for it.
  t.after(() => fs.writeFileSync(gate, ""));
  const { page, traffic } = await openPage(browser, t, host, { cleanup: () => hub?.stop() });
  await gotoFrozen(page, t, host.url, page.getByRole("heading", { name: "Installing Tolvanger" }));
  const card = page.getByTestId("baseline");
  await card.getByText(`Downloading ${baseline.name}`).waitFor(SLOW);
  await page.getByTestId("baseline-percent").filter({ hasText: "25.0%" }).waitFor(SLOW);

  await freeze(page);
  await page.reload();
  await page.getByRole("heading", { name: "Installing Tolvanger" }).waitFor(SLOW);
  await page.clock.resume();
  // The download that runs on in the backend is shown, not started again.
  await card.getByText(`Downloading ${baseline.name}`).waitFor(SLOW);
  await page.getByTestId("baseline-percent").waitFor();
  assert.equal(await page.getByText("Welcome to Tolvanger").count(), 0);
  await shot(page, "setup-baseline-after-reload.png", 1200);

  fs.writeFileSync(gate, "");
  await card.getByText("Baseline Model Ready").waitFor(SLOW);
  // Its progress reached the reloaded page.
  assert.ok((await texts(page, "baseline-percent")).some((p) => p !== "0.0%" && p !== "25.0%"), JSON.stringify(await texts(page, "baseline-percent")));
  await page.getByRole("heading", { name: "Tolvanger", exact: true }).waitFor(SLOW);
  assert.equal(traffic.calls("download_model").length, 1);
  assert.equal(traffic.calls("complete_setup").length, 1);
  const stored = JSON.parse(fs.readFileSync(path.join(host.dirs.config, "tolvanger", "config.json"), "utf8"));
  assert.equal(stored.first_run_complete, true);
  assert.equal(fs.statSync(path.join(host.dirs.data, "models", "llm", baseline.hf_filename)).size, 8192);
  // The Dashboard's start of the services ends before the host does.
  await page.waitForFunction(() => document.querySelector('[data-testid="main-button"]')?.disabled === false, null, SLOW);
});

test("a resume that answers true after the 2 s timer takes the untouched Welcome page to the installation page", async (t) => {
  let release;
  const host = await startWebhost([], {
    machine: true,
    env: (dirs) => ({ PATH: `${path.join(dirs.home, "bin")}:${process.env.PATH}` }),
    prepare: async (dirs) => {
      machine(dirs);
      await firstRun(dirs);
      storedState(dirs, {}, {}, { pendingReboot: true });
      // The value a restart leaves in the Run key, made by the stand-in reg.
      execFileSync(path.join(bin, "reg"), ["add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "TolvangerResume", "/t", "REG_SZ", "/d", '"C:\\Tolvanger\\tolvanger.exe"', "/f"], {
        env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config },
      });
      // The registry tool first on PATH, as slow as the first wsl.exe after
      // a restart: its query answers only once the test lets it.
      release = path.join(dirs.home, "release");
      fs.mkdirSync(path.join(dirs.home, "bin"));
      fs.writeFileSync(
        path.join(dirs.home, "bin", "reg"),
        `#!/bin/sh\nif [ "$1" = query ]; then while [ ! -e '${release}' ]; do sleep 0.1; done; fi\nexec '${path.join(bin, "reg")}' "$@"\n`,
        { mode: 0o755 },
      );
    },
  });
  // Registered first, so it runs first: a test that fails midway lets the
  // query answer, or the host, held inside it, could not end.
  t.after(() => fs.writeFileSync(release, ""));
  const { page, traffic } = await openPage(browser, t, host);
  await page.goto(host.url);
  // The 2 s timer has chosen the Welcome page while the resume check runs.
  await page.getByRole("heading", { name: "Welcome to Tolvanger" }).waitFor(SLOW);
  const [check] = traffic.calls("check_resume_after_restart");
  assert.ok(check, "the wizard asks for the resume");
  assert.equal(traffic.reply(check), undefined);
  await shot(page, "setup-resume-late-welcome.png", 800);

  fs.writeFileSync(release, "");
  await page.getByRole("heading", { name: "Installing Tolvanger" }).waitFor(SLOW);
  assert.equal(traffic.reply(check).value, true);
  // The resume took the WSL step as done, and its value is spent.
  await page.waitForFunction(() => document.querySelector("[data-testid=step-enable_wsl]")?.dataset.status === "completed", null, SLOW);
  assert.equal(fs.existsSync(path.join(host.dirs.config, "autostart", "TolvangerResume.desktop")), false);
  await shot(page, "setup-resume-late-installation.png", 1200);
});
