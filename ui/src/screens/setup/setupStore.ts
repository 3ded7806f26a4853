// The installation page's store: the backend's setup state, the live output
// of each step and the one step that this page runs at a time.
import { createStore } from "zustand/vanilla";
import { api } from "../../lib/api";
import { subscribe, type UnlistenFn } from "../../lib/ipc";
import { STEP_IDS, type SetupState, type SetupStepId } from "../../lib/types";

export const STEP_ORDER: readonly SetupStepId[] = STEP_IDS;

export const STEP_LABELS: Record<SetupStepId, { name: string; description: string }> = {
  enable_wsl: { name: "Enable WSL2", description: "Install Windows Subsystem for Linux with Ubuntu" },
  system_packages: { name: "System Packages", description: "Install Python, cmake, git, and build tools" },
  gpu_verification: { name: "GPU Verification", description: "Verify NVIDIA GPU is accessible from WSL2" },
  cuda_toolkit: { name: "CUDA Toolkit", description: "Install NVIDIA CUDA toolkit for GPU computing" },
  llama_cpp: { name: "llama.cpp", description: "Build llama.cpp inference server with CUDA" },
  comfy_ui: { name: "ComfyUI", description: "Install ComfyUI for image/video generation (includes PyTorch)" },
  orchestrator: { name: "Orchestrator", description: "Set up the backend service manager" },
  wsl_config: { name: "WSL Configuration", description: "Write environment configuration" },
};

export const MAX_LOG_LINES = 1000;
const INTERRUPTED = "Interrupted — please retry";

export type SetupApi = Pick<typeof api, "getSetupState" | "checkAllSetupSteps" | "runSetupStep" | "resetSetupStep">;

export interface SetupStoreState {
  state: SetupState | null;
  stepLogs: Partial<Record<SetupStepId, string[]>>;
  isRunning: boolean;
  activeStepId: SetupStepId | null;
  unlisteners: UnlistenFn[];
  stepOrder: () => readonly SetupStepId[];
  stepLabel: (id: SetupStepId) => { name: string; description: string };
  completedCount: () => number;
  runningStepId: () => SetupStepId | null;
  loadState: () => Promise<void>;
  checkAndLoadState: () => Promise<void>;
  startListening: () => void;
  stopListening: () => void;
  runStep: (id: SetupStepId) => Promise<void>;
  retryStep: (id: SetupStepId) => Promise<void>;
  runAllPending: () => Promise<void>;
}

export function createSetupStore(deps: SetupApi = api) {
  return createStore<SetupStoreState>()((set, get) => {
    // The steps the backend last said are running. It says so before it
    // tests whether the step is complete already, and saves the state only
    // after that test: a read in between still finds the step pending.
    const announced = new Set<SetupStepId>();
    const asRunning = (next: SetupState, id: SetupStepId): SetupState => ({
      ...next,
      steps: { ...next.steps, [id]: { ...next.steps[id], status: "running", error: null } },
    });
    const accept = (next: SetupState) => {
      const { isRunning, activeStepId } = get();
      // A state re-read while this page runs a step can only have caught the
      // step in the middle of its run: it is running, not interrupted.
      const step = activeStepId ? next.steps[activeStepId] : undefined;
      if (isRunning && activeStepId && step && step.status === "failed" && step.error === INTERRUPTED) {
        next = asRunning(next, activeStepId);
      }
      for (const id of announced) if (next.steps[id]?.status === "pending") next = asRunning(next, id);
      set({ state: next });
    };
    // State reads are answered in any order (they run off the main thread): an
    // answer to a read asked before the one last shown is older than what is
    // shown, and is dropped.
    let lastAsked = 0;
    let lastShown = 0;
    const read = async (fetch: () => Promise<SetupState>) => {
      const ticket = ++lastAsked;
      const next = await fetch();
      if (ticket < lastShown) return;
      lastShown = ticket;
      accept(next);
    };
    // Runs a step that this page has claimed (`isRunning` and `activeStepId`
    // set) and gives the claim back when the step has answered.
    const execute = async (id: SetupStepId) => {
      try {
        const next = await deps.runSetupStep(id);
        lastShown = ++lastAsked; // the state after the step: newer than any read still on its way
        set({ isRunning: false, activeStepId: null, state: next });
      } catch (error) {
        console.error(`Setup step ${id} failed:`, error);
        set({ isRunning: false, activeStepId: null });
        await get().loadState();
      }
    };

    return {
      state: null,
      stepLogs: {},
      isRunning: false,
      activeStepId: null,
      unlisteners: [],
      stepOrder: () => STEP_ORDER,
      stepLabel: (id) => STEP_LABELS[id],
      completedCount: () => {
        const st = get().state;
        if (!st) return 0;
        return Object.values(st.steps).filter((s) => s.status === "completed" || s.status === "skipped").length;
      },
      loadState: async () => {
        try {
          await read(deps.getSetupState);
        } catch {
          // Keep what is shown.
        }
      },
      checkAndLoadState: async () => {
        try {
          await read(deps.checkAllSetupSteps);
        } catch {
          await get().loadState();
        }
      },
      startListening: () => {
        const output = subscribe("setup-step-output", ({ payload }) => {
          set((s) => {
            const lines = [...(s.stepLogs[payload.step_id] ?? []), payload.line];
            if (lines.length > MAX_LOG_LINES) lines.splice(0, lines.length - MAX_LOG_LINES);
            return { stepLogs: { ...s.stepLogs, [payload.step_id]: lines } };
          });
        });
        const status = subscribe("setup-step-status", ({ payload }) => {
          if (payload.status === "running") announced.add(payload.step_id);
          else announced.delete(payload.step_id);
          void get().loadState();
        });
        set((s) => ({ unlisteners: [...s.unlisteners, output, status] }));
      },
      stopListening: () => {
        for (const fn of get().unlisteners) fn();
        set({ unlisteners: [] });
      },
      // The step this page runs, or else one that the backend reports
      // running: started before the page was reloaded, it runs on, and the
      // backend refuses a second step until it ends.
      runningStepId: () => {
        const { activeStepId, state } = get();
        if (activeStepId) return activeStepId;
        return STEP_ORDER.find((id) => state?.steps[id]?.status === "running") ?? null;
      },
      runStep: async (id) => {
        // One step at a time: the state file has no lock.
        if (get().isRunning) return;
        set({ isRunning: true, activeStepId: id });
        await execute(id);
      },
      retryStep: async (id) => {
        if (get().runningStepId() !== null) return;
        // Claimed from the press on: a second press while the reset is asked
        // for neither resets the step again nor runs it twice.
        set({ isRunning: true, activeStepId: id });
        try {
          await deps.resetSetupStep(id);
        } catch (error) {
          console.error(`Failed to reset step ${id}:`, error);
        }
        set((s) => {
          const logs = { ...s.stepLogs };
          delete logs[id];
          return { stepLogs: logs };
        });
        await execute(id);
      },
      runAllPending: async () => {
        const start = get().state;
        if (!start || get().runningStepId() !== null) return;
        for (const id of STEP_ORDER) {
          const step = start.steps[id];
          if (!step || step.status === "completed" || step.status === "skipped") continue;
          await get().runStep(id);
          const now = get().state;
          if (!now || now.pending_reboot || now.steps[id]?.status === "failed") return;
        }
      },
    };
  });
}

export type SetupStore = ReturnType<typeof createSetupStore>;
