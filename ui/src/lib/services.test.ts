import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type Handler } from "../test/fakeBridge";
import { chatModels, ensureOrchestrator, startAllServices, startChatServer, stopAllServices } from "./services";
import { model } from "../test/fixtures";
import type { ModelRecord } from "./types";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete window.__TOLVANGER__;
});

const allDown: Record<string, Handler> = {
  get_orchestrator_status: () => ({ healthy: false, backends: [] }),
  start_orchestrator: () => "Orchestrator started",
  check_llm_health: () => false,
  get_model_wsl_path: () => "/mnt/c/models/llm/Qwen3-8B-Q4_K_M.gguf",
  start_llm_server: () => "started",
  check_comfyui_health: () => false,
  start_comfyui: () => "started",
};

/** Runs the whole start with every timer fired; answers the calls, texts and outcome. */
async function runStart(handlers: Record<string, Handler>, models: ModelRecord[]) {
  const fake = installFakeBridge({ ...allDown, ...handlers });
  const texts: string[] = [];
  let outcome = "resolved";
  const run = startAllServices(models, (t) => texts.push(t)).catch((e) => (outcome = `rejected: ${e}`));
  await vi.runAllTimersAsync();
  await run;
  return { calls: fake.calls.map((c) => (Object.keys(c.args).length ? [c.cmd, c.args] : c.cmd)), texts, outcome };
}

describe("starting everything", () => {
  const wslPath = "/mnt/c/models/llm/Qwen3-8B-Q4_K_M.gguf";
  it.each<{
    name: string;
    handlers: Record<string, Handler>;
    models: ModelRecord[];
    calls: unknown[];
    texts: string[];
    outcome: string;
  }>([
    {
      name: "all down with one model",
      handlers: {},
      models: [model()],
      calls: [
        "get_orchestrator_status",
        "start_orchestrator",
        "check_llm_health",
        ["get_model_wsl_path", { modelId: model().id }],
        ["start_llm_server", { modelPath: wslPath, contextSize: 4096 }],
        "check_comfyui_health",
        "start_comfyui",
      ],
      texts: ["Starting orchestrator...", "Loading LLM model...", "Starting ComfyUI..."],
      outcome: "resolved",
    },
    {
      name: "no chat model: the chat server is skipped, ComfyUI still started",
      handlers: { get_orchestrator_status: () => ({ healthy: true, backends: [] }) },
      // Neither a model without a file nor an image model can be started.
      models: [model({ local_path: "" }), model({ model_type: "image_gen" }), model({ status: "downloading" })],
      calls: ["get_orchestrator_status", "check_llm_health", "check_comfyui_health", "start_comfyui"],
      texts: ["Starting orchestrator...", "Skipping LLM (no models installed)...", "Starting ComfyUI..."],
      outcome: "resolved",
    },
    {
      name: "an unreachable orchestrator is started",
      handlers: {
        get_orchestrator_status: () => Promise.reject("Failed to reach orchestrator"),
        check_llm_health: () => true,
        check_comfyui_health: () => true,
      },
      models: [],
      calls: ["get_orchestrator_status", "start_orchestrator", "check_llm_health", "check_comfyui_health"],
      texts: ["Starting orchestrator..."],
      outcome: "resolved",
    },
    {
      name: "a failed chat-server start ends the run before ComfyUI",
      handlers: { start_llm_server: () => Promise.reject("Failed to start LLM server") },
      models: [model()],
      calls: [
        "get_orchestrator_status",
        "start_orchestrator",
        "check_llm_health",
        ["get_model_wsl_path", { modelId: model().id }],
        ["start_llm_server", { modelPath: wslPath, contextSize: 4096 }],
      ],
      texts: ["Starting orchestrator...", "Loading LLM model..."],
      outcome: "rejected: Failed to start LLM server",
    },
    {
      name: "a failed orchestrator start ends the run at once",
      handlers: { start_orchestrator: () => Promise.reject("Orchestrator failed to start within 30s") },
      models: [model()],
      calls: ["get_orchestrator_status", "start_orchestrator"],
      texts: ["Starting orchestrator..."],
      outcome: "rejected: Orchestrator failed to start within 30s",
    },
  ])("$name", async ({ handlers, models, calls, texts, outcome }) => {
    const r = await runStart(handlers, models);
    expect(r.calls).toEqual(calls);
    expect(r.texts).toEqual(texts);
    expect(r.outcome).toBe(outcome);
  });

  it("waits 3 s after the chat server's start and 2 s after ComfyUI's, with no health test after either", async () => {
    const fake = installFakeBridge(allDown);
    let settled = false;
    void startAllServices([model()], () => {}).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(2999);
    expect(fake.names().at(-1)).toBe("start_llm_server");
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.names().at(-1)).toBe("start_comfyui");
    await vi.advanceTimersByTimeAsync(1999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
    expect(fake.names().at(-1)).toBe("start_comfyui");
  });

  it("a second start while one runs joins it: one launch, the same texts and outcome", async () => {
    const launch = deferred<string>();
    const fake = installFakeBridge({ ...allDown, start_orchestrator: () => launch.promise });
    const first: string[] = [];
    const second: string[] = [];
    const a = startAllServices([model()], (t) => first.push(t));
    await vi.advanceTimersByTimeAsync(0);
    const b = startAllServices([model()], (t) => second.push(t));
    // The chat screen's own start of the orchestrator joins as well.
    const c = ensureOrchestrator();
    launch.resolve("Orchestrator started");
    await vi.runAllTimersAsync();
    await Promise.all([a, b, c]);
    expect(fake.names().filter((n) => n === "start_orchestrator")).toHaveLength(1);
    expect(fake.names().filter((n) => n === "start_llm_server")).toHaveLength(1);
    expect(second).toEqual(["Starting orchestrator...", "Loading LLM model...", "Starting ComfyUI..."]);
    expect(first).toEqual(second);

    // Once it has ended, a new request runs anew.
    await ensureOrchestrator();
    expect(fake.names().filter((n) => n === "get_orchestrator_status")).toHaveLength(2);
  });

  it("a chat-server start from another screen joins the one under way", async () => {
    const started = deferred<string>();
    const fake = installFakeBridge({ ...allDown, start_llm_server: () => started.promise });
    const a = startChatServer(model());
    const b = startChatServer(model());
    started.resolve("started");
    await Promise.all([a, b]);
    expect(fake.names()).toEqual(["get_model_wsl_path", "start_llm_server"]);
  });
});

describe("stopping everything", () => {
  it.each([
    {
      name: "both up, both stop at the first check",
      up: { llm: [true, false], comfy: [true, false] },
      calls: [
        "check_llm_health",
        "stop_llm_server",
        "check_comfyui_health",
        "stop_comfyui",
        "check_llm_health",
        "check_comfyui_health",
      ],
    },
    {
      name: "failed probes count as down and nothing is stopped",
      up: { llm: ["fail"], comfy: ["fail"] },
      calls: ["check_llm_health", "check_comfyui_health", "check_llm_health", "check_comfyui_health"],
    },
  ])("$name", async ({ up, calls }) => {
    const answers = (list: unknown[]) => () => {
      const v = list.length > 1 ? list.shift() : list[0];
      return v === "fail" ? Promise.reject("probe failed") : v;
    };
    const fake = installFakeBridge({
      check_llm_health: answers([...up.llm]),
      check_comfyui_health: answers([...up.comfy]),
      stop_llm_server: () => null,
      stop_comfyui: () => Promise.reject("Failed to stop backend"),
    });
    const texts: string[] = [];
    const run = stopAllServices((t) => texts.push(t));
    await vi.runAllTimersAsync();
    await run;
    expect(fake.names()).toEqual(calls);
    expect(texts).toEqual(["Stopping LLM server...", "Stopping ComfyUI...", "Waiting for services to stop..."]);
  });

  it("a second stop while one runs joins it: one stop of each, the same texts", async () => {
    const stopped = deferred<null>();
    const fake = installFakeBridge({
      check_llm_health: () => true,
      check_comfyui_health: () => true,
      stop_llm_server: () => stopped.promise,
      stop_comfyui: () => null,
    });
    const first: string[] = [];
    const second: string[] = [];
    const a = stopAllServices((t) => first.push(t));
    const b = stopAllServices((t) => second.push(t));
    stopped.resolve(null);
    await vi.runAllTimersAsync();
    await Promise.all([a, b]);
    expect(fake.names().filter((n) => n === "stop_llm_server")).toHaveLength(1);
    expect(fake.names().filter((n) => n === "stop_comfyui")).toHaveLength(1);
    expect(second).toEqual(["Stopping LLM server...", "Stopping ComfyUI...", "Waiting for services to stop..."]);
    expect(first).toEqual(second);

    // Once it has ended, a new stop runs anew.
    const c = stopAllServices(() => {});
    await vi.runAllTimersAsync();
    await c;
    expect(fake.names().filter((n) => n === "stop_llm_server")).toHaveLength(2);
  });

  it("gives up after ten checks a second apart when a server stays up", async () => {
    const fake = installFakeBridge({
      check_llm_health: () => true,
      check_comfyui_health: () => false,
      stop_llm_server: () => null,
    });
    let done = false;
    void stopAllServices(() => {}).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(9999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(fake.names().filter((n) => n === "check_llm_health")).toHaveLength(11);
  });
});

describe("chat models", () => {
  it("are the available llm records with a file, in list order", () => {
    const a = model({ id: "a" });
    const b = model({ id: "b" });
    expect(
      chatModels([model({ id: "x", local_path: null }), a, model({ id: "y", status: "error" }), b]).map((m) => m.id),
    ).toEqual(["a", "b"]);
    expect(chatModels(undefined)).toEqual([]);
  });
});
