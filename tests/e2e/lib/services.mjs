// Ending what a test's installation started: the services listening on its ports.
import { spawnSync } from "node:child_process";

function kill(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

function listeners(port) {
  const r = spawnSync("lsof", ["-t", `-iTCP:${port}`, "-sTCP:LISTEN"], { encoding: "utf8" });
  return r.stdout.split("\n").filter(Boolean).map(Number);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The service's shutdown ends both model servers; whatever is left after ten
// seconds is killed, so nothing writes into the test's folders as they go.
export async function endServices(ports) {
  const all = () => [ports.orchestrator, ports.llm, ports.comfyui].flatMap(listeners);
  for (const pid of listeners(ports.orchestrator)) kill(pid, "SIGTERM");
  for (let i = 0; i < 100 && all().length; i++) await pause(100);
  for (const pid of all()) kill(pid, "SIGKILL");
  for (let i = 0; i < 50 && all().length; i++) await pause(100);
}
