import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { config, model } from "../../test/fixtures";
import { renderWithQueries } from "../../test/render";
import { DashboardPage } from "./DashboardPage";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const STARTS = [
  "start_orchestrator",
  "get_model_wsl_path",
  "start_llm_server",
  "start_comfyui",
  "stop_llm_server",
  "stop_comfyui",
];

/** Services that are up or down as the test says; starting one brings it up. */
function services(up: { orch?: boolean; llm?: boolean; comfy?: boolean }, models = [model()]) {
  const s = { orch: false, llm: false, comfy: false, ...up };
  const handlers: Record<string, Handler> = {
    get_orchestrator_status: () => ({ healthy: s.orch, backends: [], gpu_name: null }),
    start_orchestrator: () => {
      s.orch = true;
      return "Orchestrator started";
    },
    check_llm_health: () => s.llm,
    check_comfyui_health: () => s.comfy,
    list_models: () => models,
    get_config: () => config({ orchestrator_port: 19470, llm_server_port: 19471, comfyui_port: 19472 }),
    get_model_wsl_path: () => "/mnt/c/models/llm/q.gguf",
    start_llm_server: () => "started",
    start_comfyui: () => "started",
    stop_llm_server: () => {
      s.llm = false;
      return null;
    },
    stop_comfyui: () => {
      s.comfy = false;
      return null;
    },
  };
  return { s, handlers };
}

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge(handlers);
  const view = (
    <MemoryRouter>
      <Routes>
        <Route path="/" element={<DashboardPage />} />
        <Route path="/chat" element={<p>chat screen</p>} />
      </Routes>
    </MemoryRouter>
  );
  const r = renderWithQueries(view);
  const starts = () => fake.names().filter((n) => STARTS.includes(n));
  return { fake, starts, unmount: r.unmount, remount: () => renderWithQueries(view) };
}

const button = () => screen.getAllByRole("button")[0];

describe("the Dashboard", () => {
  it("with all three up starts nothing and offers the stop", async () => {
    const { handlers } = services({ orch: true, llm: true, comfy: true });
    const { starts } = mount(handlers);
    await advance(10);
    await advance(6000);
    expect(starts()).toEqual([]);
    expect(button().textContent).toBe("Stop All Services");
    expect(screen.getByTestId("running-count").textContent).toBe("3/3 services running");
    expect(screen.getByText("Running on port 19471")).toBeTruthy();
  });

  it("starts by itself when something is down, then reads All services started and 4 s later Start All Services", async () => {
    const { handlers } = services({});
    const { starts } = mount(handlers);
    await advance(10);
    expect(button().textContent).toBe("Loading LLM model...");
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    await advance(5000);
    expect(starts()).toEqual(["start_orchestrator", "get_model_wsl_path", "start_llm_server", "start_comfyui"]);
    expect(button().textContent).toBe("All services started");
    await advance(4000);
    expect(button().textContent).toBe("Start All Services");
    // Once per showing: later polls start nothing more.
    await advance(10_000);
    expect(starts()).toHaveLength(4);
    expect(screen.getByText("Model: Qwen3 8B")).toBeTruthy();
  });

  it("a failed chat-server start shows the error in red and leaves ComfyUI alone", async () => {
    const { handlers } = services({ orch: true });
    handlers.start_llm_server = () => Promise.reject("Failed to start LLM server");
    const { starts } = mount(handlers);
    await advance(10);
    expect(starts()).toEqual(["get_model_wsl_path", "start_llm_server"]);
    expect(screen.getByRole("alert").textContent).toBe("Failed to start LLM server");
    expect(button().textContent).toBe("Start All Services");
  });

  it("without a chat model says so on the row and still starts ComfyUI", async () => {
    const { handlers } = services({ orch: true }, [model({ local_path: "" })]);
    const pending = deferred<string>();
    handlers.start_comfyui = () => pending.promise;
    const { starts } = mount(handlers);
    await advance(10);
    expect(button().textContent).toBe("Starting ComfyUI...");
    expect(screen.getByText("No models installed")).toBeTruthy();
    pending.resolve("started");
    await advance(2000);
    expect(starts()).toEqual(["start_comfyui"]);
  });

  it("after a stop does not start by itself until it is shown again", async () => {
    const { handlers } = services({ orch: true, llm: true, comfy: true });
    const { starts, unmount, remount } = mount(handlers);
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Stop All Services" }));
    await advance(10);
    expect(button().textContent).toBe("Waiting for services to stop...");
    await advance(1000);
    expect(screen.getByText("All services stopped")).toBeTruthy();
    expect(button().textContent).toBe("Start All Services");
    await advance(10_000);
    expect(starts()).toEqual(["stop_llm_server", "stop_comfyui"]);
    // The orchestrator row stays up.
    expect(screen.getByTestId("service-Orchestrator").dataset.up).toBe("true");

    unmount();
    remount();
    await advance(10);
    expect(starts()).toEqual(["stop_llm_server", "stop_comfyui", "get_model_wsl_path", "start_llm_server"]);
  });

  it("shows the default ports until the configuration is read, then the configured ones", async () => {
    const { handlers } = services({ orch: true, llm: true, comfy: true });
    const cfg = deferred<unknown>();
    handlers.get_config = () => cfg.promise;
    handlers.get_orchestrator_status = () => ({
      healthy: true,
      backends: [],
      gpu_name: "NVIDIA GeForce RTX 4090",
      gpu_memory_used_mb: 5120,
      gpu_memory_total_mb: null,
    });
    mount(handlers);
    await advance(10);
    expect(["9470", "9471", "9472"].map((p) => !!screen.queryByText(`Running on port ${p}`))).toEqual([
      true,
      true,
      true,
    ]);
    expect(screen.getByTestId("gpu-box").textContent).toBe("NVIDIA GeForce RTX 4090" + "5120 / 0 MB VRAM used");
    cfg.resolve(config({ orchestrator_port: 19470, llm_server_port: 19471, comfyui_port: 19472 }));
    await advance(10);
    expect(screen.getByText("Running on port 19470")).toBeTruthy();
  });

  it("opens the chat screen from its quick action, ready or not", async () => {
    const { handlers } = services({ orch: true, llm: true, comfy: true });
    mount(handlers);
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: /^Chat/ }));
    expect(screen.getByText("chat screen")).toBeTruthy();
  });
});
