// The shell, the setup wizard and the installation page in Chromium against
// the loopback host: the real dispatcher, the stand-in wsl.exe in test mode
// over a temporary machine, and the stand-in shutdown.exe.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser } from "./lib/browser.mjs";
import { artifactsDir, startWebhost } from "./lib/webhost.mjs";

const STEPS = ["enable_wsl", "system_packages", "gpu_verification", "cuda_toolkit", "llama_cpp", "comfy_ui", "orchestrator", "wsl_config"];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// One distribution with a user, as after a finished WSL install.
function machine(dirs) {
  fs.writeFileSync(path.join(dirs.machine, "distributions"), "Ubuntu\n");
  const distro = path.join(dirs.machine, "distros", "Ubuntu");
  fs.mkdirSync(path.join(distro, "home", "alice"), { recursive: true });
  fs.writeFileSync(path.join(distro, "user"), "alice\n");
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value));
}

function storedState(dirs, statuses, errors = {}) {
  const steps = Object.fromEntries(
    STEPS.map((id) => [
      id,
      {
        status: statuses[id] ?? "pending",
        error: errors[id] ?? null,
        started_at: statuses[id] ? "2026-03-02T14:03:09Z" : null,
        completed_at: statuses[id] === "completed" ? "2026-03-02T14:05:00Z" : null,
        attempts: statuses[id] ? 1 : 0,
      },
    ]),
  );
  writeJson(path.join(dirs.config, "tolvanger", "setup-state.json"), {
    version: 1,
    started_at: "2026-03-02T14:03:09Z",
    completed_at: null,
    steps,
    pending_reboot: false,
    user_config: { models_dir: null, wsl_distro: "Ubuntu" },
  });
}

// Commands that start programs take seconds on a busy machine.
const SLOW = { timeout: 120_000 };

// A host and a page for one test; both end with the test. With `frozen` the
// page's timers stand still, so the wizard's 2 s loading timer never beats
// the backend's answer to whether a setup is under way.
async function open(t, options, args = [], { frozen = false } = {}) {
  const host = await startWebhost(args, { machine: true, ...options });
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (frozen) {
    const start = new Date("2026-03-02T14:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  t.after(async () => {
    await page.close();
    const { code, signal } = await host.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.deepEqual(errors, []);
  });
  await page.goto(host.url);
  return { host, page };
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
  await page.getByRole("heading", { name: "Dashboard" }).waitFor(SLOW);
  await page.goto(`http://127.0.0.1:${host.port}/foo`);
  await page.getByRole("heading", { name: "Dashboard" }).waitFor(SLOW);
  assert.equal(new URL(page.url()).pathname, "/");
  const titles = await page.locator("nav [title]").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
  assert.equal(titles.length, 6);
});

test("a setup in progress opens on the installation page; Start Setup scans first", async (t) => {
  const { page } = await open(t, {
    prepare: (dirs) => {
      machine(dirs);
      storedState(dirs, { enable_wsl: "completed" });
    },
  }, [], { frozen: true });
  await page.getByRole("heading", { name: "Installing Tolvanger" }).waitFor(SLOW);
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
  }, [], { frozen: true });
  await page.getByText("Restart Required").waitFor(SLOW);
  await page.getByText(error).waitFor();
  await shot(page, "setup-restart.png");
  await page.getByRole("button", { name: "Restart now" }).click();
  const log = path.join(host.dirs.machine, "shutdown.log");
  for (let i = 0; i < 1200 && !fs.existsSync(log); i++) await new Promise((r) => setTimeout(r, 100));
  const request = JSON.parse(fs.readFileSync(log, "utf8").trim().split("\n")[0]);
  assert.deepEqual(request.argv, ["/r", "/t", "5", "/c", "Tolvanger requires a restart to complete WSL2 setup"]);
});
