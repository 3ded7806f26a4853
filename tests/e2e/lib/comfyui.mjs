// The fake ComfyUI (tests/doubles/fake_comfyui.py) on a free loopback port,
// its scenario file for the test to rewrite, and its request log.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const doubles = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../doubles");

export async function startFakeComfyui(dir, scenario = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const files = {
    port: path.join(dir, "comfyui.port"),
    scenario: path.join(dir, "comfyui-scenario.json"),
    log: path.join(dir, "comfyui.log"),
  };
  fs.writeFileSync(files.scenario, JSON.stringify(scenario));
  const child = spawn(
    "/usr/bin/python3",
    [path.join(doubles, "fake_comfyui.py"), "--port", "0", "--port-file", files.port, "--scenario", files.scenario, "--log", files.log],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  for (let i = 0; !fs.existsSync(files.port); i++) {
    if (child.exitCode !== null || i > 300) throw new Error(`the fake ComfyUI did not start:\n${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port: Number(fs.readFileSync(files.port, "utf8")),
    setScenario(s) {
      fs.writeFileSync(files.scenario + ".tmp", JSON.stringify(s));
      fs.renameSync(files.scenario + ".tmp", files.scenario);
    },
    requests() {
      if (!fs.existsSync(files.log)) return [];
      return fs.readFileSync(files.log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}
