import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STEP_IDS, type SetupState, type SetupStepId } from "../../lib/types";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { model, setupState, systemInfo } from "../../test/fixtures";
import { COMPLETE_AFTER_MS, FOLLOWED_SILENCE_MS, InstallationPage } from "./InstallationPage";

const chatModel = {
  name: "Qwen3 8B",
  hf_repo_id: "Qwen/Qwen3-8B-GGUF",
  hf_filename: "Qwen3-8B-Q4_K_M.gguf",
  size_gb: 5,
  description: "chat",
};
const allDone = () =>
  setupState(Object.fromEntries(STEP_IDS.map((id) => [id, "completed"])), {
    completed_at: "2026-01-01T00:00:00Z",
    started_at: "2026-01-01T00:00:00Z",
  });

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
  vi.restoreAllMocks();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function mount(handlers: Record<string, Handler>, onComplete = vi.fn()) {
  const fake = installFakeBridge({
    detect_hardware: () => systemInfo(),
    get_recommendations: () => ({ chat_model: chatModel }),
    scan_model_folders: () => [],
    list_models: () => [],
    ...handlers,
  });
  render(<InstallationPage onComplete={onComplete} />);
  return { fake, onComplete };
}

describe("progress", () => {
  it("counts four complete steps as 4/9 and 44%", async () => {
    const st = setupState({
      enable_wsl: "completed",
      system_packages: "completed",
      gpu_verification: "skipped",
      cuda_toolkit: "completed",
    });
    mount({ check_all_setup_steps: () => st });
    await advance(10);
    expect(screen.getByTestId("steps-complete").textContent).toBe("4/9 steps complete");
    expect(screen.getByTestId("percent").textContent).toBe("44%");
    expect(screen.getByRole("button", { name: "Continue Setup" })).toBeTruthy();
  });
});

describe("the baseline model", () => {
  it("downloads the recommended chat model, shows its progress and completes 1.5 s after the download", async () => {
    const download = deferred<unknown>();
    const { fake, onComplete } = mount({ check_all_setup_steps: allDone, download_model: () => download.promise });
    await advance(10);
    expect(fake.calls.find((c) => c.cmd === "download_model")!.args).toEqual({
      request: {
        name: "Qwen3 8B",
        hf_repo_id: "Qwen/Qwen3-8B-GGUF",
        hf_filename: "Qwen3-8B-Q4_K_M.gguf",
        model_type: "llm",
        is_baseline: true,
      },
    });
    expect(screen.getByText("Downloading Qwen3 8B")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Setup/ })).toBeNull();
    act(() => fake.emit("download-progress", { model_id: "m", progress: 0.5, status: "downloading" }));
    expect(screen.getByTestId("baseline-percent").textContent).toBe("50.0%");
    act(() => fake.emit("download-progress", { model_id: "m", progress: 1, status: "complete" }));
    expect(screen.getByText("Baseline Model Ready")).toBeTruthy();
    expect(screen.getByTestId("steps-complete").textContent).toBe("9/9 steps complete");
    await advance(1499);
    expect(onComplete).not.toHaveBeenCalled();
    await advance(1);
    expect(onComplete).toHaveBeenCalledOnce();
    download.resolve(null);
  });

  it.each([
    [
      "the model is already on disk",
      { list_models: () => [{ hf_filename: "Qwen3-8B-Q4_K_M.gguf", status: "available", name: "Qwen local" }] },
      "Qwen local",
    ],
    ["the hardware cannot be read", { detect_hardware: () => Promise.reject("NVML failed") }, "Chat model downloaded"],
    [
      "no file is recommended",
      { get_recommendations: () => ({ chat_model: { ...chatModel, hf_filename: null } }) },
      "Chat model downloaded",
    ],
  ])("completes without a download when %s", async (_name, handlers, shown) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { fake, onComplete } = mount({ check_all_setup_steps: allDone, ...handlers });
    await advance(10);
    expect(screen.getByText(shown)).toBeTruthy();
    expect(fake.names()).not.toContain("download_model");
    await advance(1500);
    expect(onComplete).toHaveBeenCalledOnce();
  });

  // The page reloaded during the baseline download: the registry lists it
  // as downloading, and its events go on (or, for a leftover of an earlier
  // run, never come).
  it.each([
    ["it completes", "complete", 0],
    ["it fails", "error", 0],
    ["it stays silent past the backend's stall limit (a leftover)", null, 1],
  ] as const)("follows a download under way instead of starting one, until %s", async (_name, end, downloads) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const underWay = model({
      id: "d1",
      name: "Qwen3 8B (baseline)",
      status: "downloading",
      download_pct: 0.25,
      local_path: null,
      size_bytes: null,
    });
    const { fake, onComplete } = mount({
      check_all_setup_steps: allDone,
      list_models: () => [underWay],
      download_model: () => new Promise(() => {}),
    });
    await advance(10);
    expect(screen.getByText("Downloading Qwen3 8B (baseline)")).toBeTruthy();
    expect(screen.getByTestId("baseline-percent").textContent).toBe("25.0%");
    // News keeps it followed well past the silence bound.
    for (let i = 0; i < 3; i++) {
      await advance(FOLLOWED_SILENCE_MS - 1000);
      act(() => fake.emit("download-progress", { model_id: "d1", progress: 0.5 + i / 10, status: "downloading" }));
    }
    expect(screen.getByTestId("baseline-percent").textContent).toBe("70.0%");
    if (end)
      act(() => fake.emit("download-progress", { model_id: "d1", progress: end === "complete" ? 1 : 0, status: end }));
    else await advance(FOLLOWED_SILENCE_MS);
    await advance(COMPLETE_AFTER_MS + FOLLOWED_SILENCE_MS);
    expect(fake.names().filter((n) => n === "download_model")).toHaveLength(downloads);
    expect(onComplete).toHaveBeenCalledTimes(end ? 1 : 0);
    if (end) expect(screen.getByText("Baseline Model Ready")).toBeTruthy();
    else expect(screen.getByText("Downloading Qwen3 8B")).toBeTruthy();
  });

  it("follows no download under way that the registry lists after the page went away", async () => {
    const records = deferred<unknown>();
    const underWay = model({
      id: "d1",
      name: "Qwen3 8B (baseline)",
      status: "downloading",
      download_pct: 0.25,
      local_path: null,
      size_bytes: null,
    });
    const { fake } = mount({
      check_all_setup_steps: allDone,
      list_models: () => records.promise,
      download_model: () => new Promise(() => {}),
    });
    await advance(10);
    expect(fake.names()).toContain("list_models");
    cleanup();
    await act(async () => records.resolve([underWay]));
    await advance(2 * FOLLOWED_SILENCE_MS);
    expect(fake.names()).not.toContain("download_model");
  });

  it("cancels the completion timer when the page goes away first", async () => {
    const { onComplete } = mount({
      check_all_setup_steps: allDone,
      list_models: () => [{ hf_filename: chatModel.hf_filename, status: "available", name: "x" }],
    });
    await advance(10);
    cleanup();
    await advance(2000);
    expect(onComplete).not.toHaveBeenCalled();
  });
});

describe("a run", () => {
  function stepBackend(failOn: Partial<Record<SetupStepId, string>> = {}) {
    let st = setupState();
    const runs: string[] = [];
    return {
      runs,
      handlers: {
        check_all_setup_steps: () => st,
        get_setup_state: () => st,
        scan_system: () => ({
          wsl: {
            installed: true,
            ubuntu_registered: false,
            ubuntu_running: false,
            ubuntu_preexisted: false,
            details: "WSL 2.3 installed",
          },
          nvidia_driver: { found: true, version: "572.16", compatible: true, details: "Driver 572.16" },
          cuda: { found: false, version: null, compatible: false, details: "CUDA not found" },
          python: { found_windows: false, found_wsl: true, version: "3.12", path: null, details: "Python 3.12" },
          git: { found: true, version: "2.43", path: null, details: "git 2.43" },
          cmake: { found: false, version: null, path: null, details: "cmake not found" },
        }),
        run_setup_step: ({ stepId }: Record<string, unknown>) => {
          const id = stepId as SetupStepId;
          runs.push(id);
          st = structuredClone(st) as SetupState;
          const error = failOn[id];
          st.steps[id] = {
            ...st.steps[id]!,
            status: error ? "failed" : "completed",
            error: error ?? null,
            attempts: st.steps[id]!.attempts + 1,
          };
          return later(100, st);
        },
        reset_setup_step: ({ stepId }: Record<string, unknown>) => {
          st = structuredClone(st) as SetupState;
          st.steps[stepId as SetupStepId]!.status = "pending";
          return st;
        },
        restart_computer: () => null,
      } as Record<string, Handler>,
    };
  }
  const later = <T,>(ms: number, v: T) => new Promise<T>((r) => setTimeout(() => r(v), ms));

  it("scans, then runs the eight steps in order one at a time", async () => {
    const b = stepBackend();
    const { fake } = mount(b.handlers);
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Start Setup" }));
    await advance(10);
    expect(screen.getByText("System scan complete")).toBeTruthy();
    expect(screen.getByText("cmake not found").closest("[data-status]")!.getAttribute("data-status")).toBe("missing");
    expect(screen.getByText("WSL 2.3 installed").closest("[data-status]")!.getAttribute("data-status")).toBe("warn");
    expect(screen.getByText(/WSL2 is enabled but Ubuntu is not installed/)).toBeTruthy();
    expect(b.runs).toEqual([]);
    await advance(500);
    expect(b.runs).toEqual(["enable_wsl"]);
    expect(screen.getByText("Installing... please wait")).toBeTruthy();
    await advance(2000);
    expect(b.runs).toEqual(STEP_IDS);
    const names = fake.names().filter((n) => n === "scan_system" || n === "run_setup_step");
    expect(names[0]).toBe("scan_system");
  });

  it.each([
    ["answers", true],
    ["fails", false],
  ])(
    "presses of Start Setup while the scan runs start nothing; the steps come 500 ms after a scan that %s",
    async (_name, succeeds) => {
      const b = stepBackend();
      const scan = deferred<unknown>();
      const { fake } = mount({ ...b.handlers, scan_system: () => scan.promise });
      await advance(10);
      const main = () => screen.getByRole("button", { name: /^(Start|Continue) Setup$/ }) as HTMLButtonElement;
      fireEvent.click(main());
      await advance(10);
      expect(screen.getByText("Scanning system...")).toBeTruthy();
      expect(main().disabled).toBe(true);
      fireEvent.click(main());
      act(() => main().click());
      await advance(1000);
      expect(b.runs).toEqual([]);
      if (succeeds) {
        const scanned = b.handlers.scan_system({});
        await act(async () => scan.resolve(scanned));
        await advance(499);
        expect(b.runs).toEqual([]);
        await advance(1);
        expect(b.runs).toEqual(["enable_wsl"]);
      } else {
        await act(async () => scan.reject("scan_system failed"));
        expect(screen.getByText("Scan failed")).toBeTruthy();
        await advance(1000);
        expect(b.runs).toEqual([]);
        // The next press runs without a scan.
        fireEvent.click(main());
        await advance(10);
        expect(b.runs).toEqual(["enable_wsl"]);
      }
      expect(fake.names().filter((n) => n === "scan_system")).toHaveLength(1);
      await advance(3000);
      expect(b.runs).toHaveLength(8);
    },
  );

  it.each([
    ["system_packages", "Error code: Wsl/Service/0X80370102", true],
    ["gpu_verification", "Error code: Wsl/Service/0X80370102", false],
  ] as const)("a failure of %s with %j shows the restart dialog: %s", async (step, error, dialog) => {
    const b = stepBackend({ [step]: error });
    const { fake } = mount(b.handlers);
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Start Setup" }));
    await advance(3000);
    expect(b.runs.at(-1)).toBe(step);
    expect(screen.getByText(error)).toBeTruthy();
    expect(screen.queryByText("Restart Required") !== null).toBe(dialog);
    if (dialog) {
      fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
      await advance(10);
      expect(fake.names()).toContain("restart_computer");
    }
  });

  it("retries a failed step with a fresh log and shows the attempt", async () => {
    const b = stepBackend({ cuda_toolkit: "apt failed" });
    const { fake } = mount(b.handlers);
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Start Setup" }));
    await advance(600);
    act(() => fake.emit("setup-step-output", { step_id: "cuda_toolkit", line: "old output", is_error: false }));
    await advance(3000);
    b.handlers.run_setup_step = (() => {
      const inner = b.handlers.run_setup_step;
      return (args: Record<string, unknown>) => {
        fake.emit("setup-step-output", { step_id: "cuda_toolkit", line: "second try", is_error: false });
        return inner(args);
      };
    })();
    fake.handlers.run_setup_step = b.handlers.run_setup_step;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await advance(10);
    expect(screen.queryByText("old output")).toBeNull();
    expect(screen.getByText("second try")).toBeTruthy();
    await advance(200);
    expect(screen.getByTestId("step-cuda_toolkit").textContent).toContain("Attempt 2");
  });

  it("shows the stuck hint after 300 s without output, and hides it at the next line", async () => {
    const b = stepBackend();
    const gate = deferred<SetupState>();
    const { fake } = mount({ ...b.handlers, run_setup_step: () => gate.promise });
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Start Setup" }));
    await advance(510);
    act(() => fake.emit("setup-step-output", { step_id: "enable_wsl", line: "Installing...", is_error: false }));
    await advance(300_000);
    expect(screen.queryByTestId("stuck-hint")).toBeNull();
    await advance(10_000);
    expect(screen.getByTestId("stuck-hint").textContent).toContain("wsl -d Ubuntu");
    act(() => fake.emit("setup-step-output", { step_id: "enable_wsl", line: "still going", is_error: false }));
    expect(screen.queryByTestId("stuck-hint")).toBeNull();
    const retry = screen.queryByRole("button", { name: "Retry" }) as HTMLButtonElement | null;
    expect(retry === null || retry.disabled).toBe(true);
    gate.resolve(setupState({ enable_wsl: "completed" }));
  });
});
