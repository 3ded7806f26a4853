import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../../lib/api";
import type { SetupState, SetupStepId } from "../../lib/types";
import { deferred, installFakeBridge } from "../../test/fakeBridge";
import { setupState } from "../../test/fixtures";
import { createSetupStore, MAX_LOG_LINES, STEP_ORDER } from "./setupStore";

afterEach(() => {
  delete window.__TOLVANGER__;
  vi.restoreAllMocks();
});

/** A backend whose steps complete, except those given an outcome. */
function backend(start: SetupState, outcomes: Partial<Record<SetupStepId, "failed" | "reboot">> = {}) {
  let current = structuredClone(start);
  const order: string[] = [];
  let running = 0;
  let overlap = false;
  const runSetupStep = vi.fn(async (id: SetupStepId) => {
    if (running++ > 0) overlap = true;
    order.push(id);
    await Promise.resolve();
    const outcome = outcomes[id];
    current = structuredClone(current);
    current.steps[id] = {
      ...current.steps[id]!,
      status: outcome === "failed" ? "failed" : "completed",
      attempts: current.steps[id]!.attempts + 1,
      error: outcome === "failed" ? "boom" : null,
    };
    if (outcome === "reboot") current.pending_reboot = true;
    running--;
    return current;
  });
  return {
    deps: {
      getSetupState: vi.fn(async () => current),
      checkAllSetupSteps: vi.fn(async () => current),
      runSetupStep,
      resetSetupStep: vi.fn(async (id: SetupStepId) => {
        current = structuredClone(current);
        current.steps[id] = { ...current.steps[id]!, status: "pending", error: null };
        return current;
      }),
    },
    order,
    overlapped: () => overlap,
  };
}

describe("runAllPending", () => {
  it.each([
    ["runs every open step in order", {}, {}, [...STEP_ORDER]],
    [
      "passes over completed and skipped steps and runs failed ones",
      { enable_wsl: "completed", system_packages: "skipped", gpu_verification: "failed" },
      {},
      STEP_ORDER.slice(2),
    ],
    ["stops after a failed step", {}, { cuda_toolkit: "failed" }, STEP_ORDER.slice(0, 4)],
    ["stops when the WSL step asks for a restart", {}, { enable_wsl: "reboot" }, ["enable_wsl"]],
  ] as const)("%s", async (_name, statuses, outcomes, ran) => {
    const b = backend(setupState(statuses as never), outcomes as never);
    const store = createSetupStore(b.deps);
    await store.getState().loadState();
    await store.getState().runAllPending();
    expect(b.order).toEqual(ran);
    expect(b.overlapped()).toBe(false);
    expect(store.getState().isRunning).toBe(false);
  });

  it("does nothing without a state", async () => {
    const b = backend(setupState());
    await createSetupStore(b.deps).getState().runAllPending();
    expect(b.order).toEqual([]);
  });
});

describe("running one step at a time", () => {
  /** Holds the backend's `call` until the returned gate opens. */
  function gate(deps: ReturnType<typeof backend>["deps"], call: "runSetupStep" | "resetSetupStep") {
    const open = deferred<void>();
    const inner = deps[call];
    deps[call] = vi.fn(async (id: SetupStepId) => {
      await open.promise;
      return inner(id);
    });
    return open;
  }

  it("ignores Retry and a second run while a step runs", async () => {
    const b = backend(setupState({ enable_wsl: "failed" }));
    const run = gate(b.deps, "runSetupStep");
    const store = createSetupStore(b.deps);
    await store.getState().loadState();
    const first = store.getState().runStep("system_packages");
    await store.getState().retryStep("enable_wsl");
    await store.getState().runStep("gpu_verification");
    run.resolve();
    await first;
    expect(b.deps.runSetupStep).toHaveBeenCalledTimes(1);
    expect(b.deps.resetSetupStep).not.toHaveBeenCalled();
  });

  it("takes a second Retry, pressed while the first one's reset is asked for, for the same press", async () => {
    const b = backend(setupState({ enable_wsl: "failed" }));
    const reset = gate(b.deps, "resetSetupStep");
    const store = createSetupStore(b.deps);
    await store.getState().loadState();
    const first = store.getState().retryStep("enable_wsl");
    expect(store.getState().runningStepId()).toBe("enable_wsl");
    const second = store.getState().retryStep("enable_wsl");
    reset.resolve();
    await Promise.all([first, second]);
    expect(b.deps.resetSetupStep).toHaveBeenCalledTimes(1);
    expect(b.deps.runSetupStep).toHaveBeenCalledTimes(1);
    expect(store.getState().state!.steps.enable_wsl!.status).toBe("completed");
  });

  it("starts nothing while the backend reports a step running that this page did not start", async () => {
    const b = backend(setupState({ enable_wsl: "completed", system_packages: "running", gpu_verification: "failed" }));
    const store = createSetupStore(b.deps);
    await store.getState().loadState();
    expect(store.getState().runningStepId()).toBe("system_packages");
    await store.getState().runAllPending();
    await store.getState().retryStep("gpu_verification");
    expect(b.deps.runSetupStep).not.toHaveBeenCalled();
    expect(b.deps.resetSetupStep).not.toHaveBeenCalled();
  });

  it("keeps the newer state when an older read answers last", async () => {
    const older = deferred<SetupState>();
    const reads = [older.promise, Promise.resolve(setupState({ enable_wsl: "running" }))];
    const store = createSetupStore({
      getSetupState: () => reads.shift()!,
      checkAllSetupSteps: async () => setupState({}),
      runSetupStep: async () => setupState({}),
      resetSetupStep: async () => setupState({}),
    });
    const first = store.getState().loadState();
    await store.getState().loadState();
    older.resolve(setupState({}));
    await first;
    expect(store.getState().state!.steps.enable_wsl!.status).toBe("running");
  });

  it("shows the running step as running when a re-read during its run calls it interrupted", async () => {
    const interrupted = setupState({ llama_cpp: "failed" });
    interrupted.steps.llama_cpp!.error = "Interrupted — please retry";
    const gate = deferred<SetupState>();
    const store = createSetupStore({
      getSetupState: async () => interrupted,
      checkAllSetupSteps: async () => interrupted,
      runSetupStep: () => gate.promise,
      resetSetupStep: async () => interrupted,
    });
    const run = store.getState().runStep("llama_cpp");
    await store.getState().loadState();
    expect(store.getState().state!.steps.llama_cpp).toMatchObject({ status: "running", error: null });
    gate.resolve(setupState({ llama_cpp: "completed" }));
    await run;
    expect(store.getState().state!.steps.llama_cpp!.status).toBe("completed");
  });

  it("logs a rejected run and re-reads the state", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = backend(setupState());
    b.deps.runSetupStep = vi.fn(async () => Promise.reject("Another setup step is still running"));
    const store = createSetupStore(b.deps);
    await store.getState().runStep("enable_wsl");
    expect(error).toHaveBeenCalledWith("Setup step enable_wsl failed:", "Another setup step is still running");
    expect(store.getState().state).not.toBeNull();
    expect(store.getState().isRunning).toBe(false);
  });
});

describe("step output", () => {
  it("keeps the last 1000 lines of a step, and Retry clears them before running again", async () => {
    const fake = installFakeBridge();
    const b = backend(setupState({ comfy_ui: "failed" }));
    const store = createSetupStore(b.deps);
    store.getState().startListening();
    await Promise.resolve();
    for (let i = 1; i <= 1500; i++)
      fake.emit("setup-step-output", { step_id: "comfy_ui", line: `line ${i}`, is_error: i % 2 === 0 });
    fake.emit("setup-step-output", { step_id: "llama_cpp", line: "other", is_error: false });
    const logs = store.getState().stepLogs;
    expect(logs.comfy_ui).toHaveLength(MAX_LOG_LINES);
    expect(logs.comfy_ui![0]).toBe("line 501");
    expect(logs.comfy_ui!.at(-1)).toBe("line 1500");
    expect(logs.llama_cpp).toEqual(["other"]);

    await store.getState().retryStep("comfy_ui");
    expect(store.getState().stepLogs.comfy_ui).toBeUndefined();
    expect(b.deps.resetSetupStep).toHaveBeenCalledWith("comfy_ui");
    expect(store.getState().state!.steps.comfy_ui).toMatchObject({ status: "completed", attempts: 1 });

    store.getState().stopListening();
    expect(fake.listenerCount("setup-step-output")).toBe(0);
    expect(fake.listenerCount("setup-step-status")).toBe(0);
  });

  it("re-reads the state on every status event", async () => {
    const fake = installFakeBridge();
    const b = backend(setupState());
    const store = createSetupStore(b.deps);
    store.getState().startListening();
    await Promise.resolve();
    fake.emit("setup-step-status", { step_id: "enable_wsl", status: "running", error: null });
    fake.emit("setup-step-status", { step_id: "enable_wsl", status: "completed", error: null });
    expect(b.deps.getSetupState).toHaveBeenCalledTimes(2);
    store.getState().stopListening();
  });

  // The backend says a step runs before it tests whether the step is done
  // already, and saves the state only after that test.
  it("shows a step running from its running event, though a read in between still finds it pending", async () => {
    const fake = installFakeBridge();
    const b = backend(setupState());
    const store = createSetupStore(b.deps);
    store.getState().startListening();
    await Promise.resolve();
    fake.emit("setup-step-status", { step_id: "enable_wsl", status: "running", error: null });
    await vi.waitFor(() => expect(store.getState().state?.steps.enable_wsl?.status).toBe("running"));
    expect(store.getState().state!.steps.system_packages!.status).toBe("pending");
    // Its end, told and saved: the read shows what the file holds again.
    fake.emit("setup-step-status", { step_id: "enable_wsl", status: "failed", error: "boom" });
    await vi.waitFor(() => expect(b.deps.getSetupState).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(store.getState().state?.steps.enable_wsl?.status).toBe("pending"));
    store.getState().stopListening();
  });

  it("reads the stored state when the check of all steps fails", async () => {
    const b = backend(setupState({ enable_wsl: "completed" }));
    b.deps.checkAllSetupSteps = vi.fn(async () => Promise.reject("wsl.exe failed"));
    const store = createSetupStore(b.deps);
    await store.getState().checkAndLoadState();
    expect(store.getState().completedCount()).toBe(1);
  });
});

// The store's default is the real bindings.
it("uses the command bindings by default", async () => {
  const fake = installFakeBridge({ get_setup_state: () => setupState() });
  await createSetupStore().getState().loadState();
  expect(fake.names()).toEqual(["get_setup_state"]);
  expect(api.getSetupState).toBeTypeOf("function");
});
