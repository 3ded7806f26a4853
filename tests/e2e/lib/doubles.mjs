// Loopback doubles the browser tests start beside the host: the fake model
// hub and the fake GPU library, and the configuration of a finished setup.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const doubles = path.resolve(import.meta.dirname, "../../doubles");
export const fakeNvmlDir = process.env.TV_FAKE_NVML_DIR;

export function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value));
}

// The configuration of a machine whose setup has finished.
export function finishedSetup(dirs, over = {}) {
  const config = {
    models_dir: path.join(dirs.data, "models"),
    outputs_dir: path.join(dirs.data, "outputs"),
    wsl_distro: "Ubuntu",
    orchestrator_port: 9470,
    llm_server_port: 9471,
    comfyui_port: 9472,
    first_run_complete: true,
    ...over,
  };
  writeJson(path.join(dirs.config, "tolvanger", "config.json"), config);
  return config;
}

export const SETUP_STEPS = ["enable_wsl", "system_packages", "gpu_verification", "cuda_toolkit", "llama_cpp", "comfy_ui", "orchestrator", "wsl_config"];

// One distribution with a user, as after a finished WSL install, for the
// stand-in wsl.exe in test mode.
export function machine(dirs) {
  fs.writeFileSync(path.join(dirs.machine, "distributions"), "Ubuntu\n");
  const distro = path.join(dirs.machine, "distros", "Ubuntu");
  fs.mkdirSync(path.join(distro, "home", "alice"), { recursive: true });
  fs.writeFileSync(path.join(distro, "user"), "alice\n");
}

// A setup under way: each step's status ("pending" unless named) and error,
// and the state's own end and restart mark.
export function storedState(dirs, statuses, errors = {}, { completedAt = null, pendingReboot = false } = {}) {
  const steps = Object.fromEntries(
    SETUP_STEPS.map((id) => [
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
    completed_at: completedAt,
    steps,
    pending_reboot: pendingReboot,
    user_config: { models_dir: null, wsl_distro: "Ubuntu" },
  });
}

// NVIDIA GPUs, each {name, gib}; the library reads the scenario at every
// detection, so a test may rewrite it between two.
export function writeGpus(file, gpus, driver = "572.16") {
  const lines = [`count=${gpus.length}`, `driver=${driver}`];
  gpus.forEach(({ name, gib }, i) => {
    const bytes = Math.round(gib * 1024 ** 3);
    lines.push(`gpu${i}.name=${name}`, `gpu${i}.total=${bytes}`, `gpu${i}.free=${bytes}`, `gpu${i}.cc=8.9`);
  });
  fs.writeFileSync(file, `${lines.join("\n")}\n`);
}

// One NVIDIA GPU with `gib` GiB of memory.
export function writeGpu(file, gib, name = "NVIDIA GeForce RTX 4090") {
  writeGpus(file, [{ name, gib }]);
}

// The host's environment for the fake GPU library with its scenario file.
export function gpuEnv(scenario) {
  if (!fakeNvmlDir) throw new Error("TV_FAKE_NVML_DIR must name the fake GPU library's build folder");
  return { LD_LIBRARY_PATH: path.join(fakeNvmlDir, "complete"), FAKE_NVML_SCENARIO: scenario, FAKE_NVML_LOG: `${scenario}.log` };
}

async function waitForFile(file, child, what) {
  for (let i = 0; i < 600; i++) {
    if (fs.existsSync(file)) return fs.readFileSync(file, "utf8");
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not start`);
}

// tests/doubles/fake_hub.py with `files` as its file table; the host reaches
// it through TOLVANGER_HUB_URL.
export async function startFakeHub(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  const config = path.join(dir, "hub.json");
  writeJson(config, { files });
  const portFile = path.join(dir, "hub.port");
  const child = spawn("/usr/bin/python3", [path.join(doubles, "fake_hub.py"), "--port-file", portFile, "--log", path.join(dir, "hub.log"), "--config", config], {
    stdio: "ignore",
  });
  const { port } = JSON.parse(await waitForFile(portFile, child, "the fake hub"));
  const exited = new Promise((r) => child.on("exit", r));
  return {
    url: `http://127.0.0.1:${port}`,
    // The hub reads its table at every request.
    answer: (table) => writeJson(config, { files: table }),
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

export async function startHttpsFiles(dir, { root, cert, key }) {
  const portFile = path.join(dir, "https.port");
  const child = spawn(
    "/usr/bin/python3",
    [path.join(doubles, "https_server.py"), "--root", root, "--cert", cert, "--key", key, "--port-file", portFile, "--log", path.join(dir, "https.log")],
    { stdio: "ignore" },
  );
  const port = Number(await waitForFile(portFile, child, "the HTTPS file server"));
  const exited = new Promise((r) => child.on("exit", r));
  return {
    url: (name) => `https://127.0.0.1:${port}/${name}`,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// A double of tests/doubles that writes its port to a port file (the fake
// chat server, the fake orchestrator): `script` with `args`, run in `dir`,
// where it keeps its own files.
export async function startPortDouble(dir, script, args = []) {
  fs.mkdirSync(dir, { recursive: true });
  const portFile = path.join(dir, `${script}.port`);
  const child = spawn("/usr/bin/python3", [path.join(doubles, script), "--port", "0", "--port-file", portFile, ...args], {
    cwd: dir,
    stdio: "ignore",
  });
  const exited = new Promise((r) => child.on("exit", r));
  const port = Number(await waitForFile(portFile, child, script));
  return {
    port,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// tests/doubles/fake_comfyui.py on a free port, with its scenario file (read
// again at every request, so a test may rewrite it) and its request log.
export async function startFakeComfyui(dir, scenario = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const scenarioFile = path.join(dir, "comfyui-scenario.json");
  const log = path.join(dir, "comfyui.log");
  const portFile = path.join(dir, "comfyui.port");
  writeJson(scenarioFile, scenario);
  const child = spawn(
    "/usr/bin/python3",
    [path.join(doubles, "fake_comfyui.py"), "--port", "0", "--port-file", portFile, "--scenario", scenarioFile, "--log", log],
    { stdio: "ignore" },
  );
  const exited = new Promise((r) => child.on("exit", r));
  const port = Number(await waitForFile(portFile, child, "the fake ComfyUI"));
  return {
    port,
    setScenario(s) {
      writeJson(`${scenarioFile}.tmp`, s);
      fs.renameSync(`${scenarioFile}.tmp`, scenarioFile);
    },
    requests() {
      if (!fs.existsSync(log)) return [];
      return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}
