// Starting and stopping the services inside the Linux environment, shared by
// every screen that does it. Launching the orchestrator while it runs ends the
// running service and both model servers with it, so each stage runs at most
// once at a time: a second request while one runs joins it instead of
// starting its own.
import { api } from "./api";
import { errorText } from "./ipc";
import type { ModelRecord } from "./types";

export const CONTEXT_SIZE = 4096;
/** Pause after asking the chat server to start, before the sequence goes on. */
export const LLM_START_WAIT_MS = 3000;
/** Pause after asking ComfyUI to start. */
export const COMFYUI_START_WAIT_MS = 2000;
export const STOP_CHECKS = 10;
export const STOP_CHECK_INTERVAL_MS = 1000;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The installed chat models that can be started: available and on disk, in list order. */
export function chatModels(models: readonly ModelRecord[] | undefined): ModelRecord[] {
  return (models ?? []).filter((m) => m.model_type === "llm" && m.status === "available" && !!m.local_path);
}

type ProgressListener = (text: string) => void;
const unheard: ProgressListener = () => {};

interface Run {
  promise: Promise<void>;
  progress: string;
  listeners: Set<ProgressListener>;
}

/**
 * Runs `work` unless a run is already under way, which is joined instead:
 * the joining caller hears the current step's text at once and every later
 * one, and settles with the same outcome. The arguments of a joining call
 * are not used.
 */
function singleFlight<A extends unknown[]>(work: (report: ProgressListener, ...args: A) => Promise<void>) {
  let current: Run | null = null;
  const run = (onProgress: ProgressListener, ...args: A): Promise<void> => {
    if (current) {
      const joined = current;
      joined.listeners.add(onProgress);
      onProgress(joined.progress);
      return joined.promise.finally(() => joined.listeners.delete(onProgress));
    }
    const started: Run = { promise: Promise.resolve(), progress: "", listeners: new Set([onProgress]) };
    const report = (text: string) => {
      started.progress = text;
      for (const l of [...started.listeners]) l(text);
    };
    current = started;
    started.promise = (async () => {
      try {
        await work(report, ...args);
      } finally {
        if (current === started) current = null;
      }
    })();
    return started.promise;
  };
  return { run, running: () => current !== null };
}

const orchestratorStart = singleFlight(async () => {
  let up = false;
  try {
    up = (await api.getOrchestratorStatus()).healthy;
  } catch {
    // Unreachable counts as down: it is started.
  }
  if (!up) await api.startOrchestrator();
});

/** Asks for the orchestrator's status and launches it only when it does not answer as healthy. */
export function ensureOrchestrator(): Promise<void> {
  return orchestratorStart.run(unheard);
}

const chatServerStart = singleFlight(async (_report, model: ModelRecord) => {
  const path = await api.getModelWslPath(model.id);
  await api.startLlmServer(path, CONTEXT_SIZE);
});

/** Starts the chat server with a model; joins a start that is already under way. */
export function startChatServer(model: ModelRecord): Promise<void> {
  return chatServerStart.run(unheard, model);
}

// ---- the whole stack, for the Dashboard --------------------------------------------

const stackStart = singleFlight(async (report, models: readonly ModelRecord[] | undefined) => {
  try {
    report("Starting orchestrator...");
    await ensureOrchestrator();
    if (!(await api.checkLlmHealth())) {
      const model = chatModels(models)[0];
      if (model) {
        report("Loading LLM model...");
        await startChatServer(model);
        await sleep(LLM_START_WAIT_MS);
      } else {
        report("Skipping LLM (no models installed)...");
      }
    }
    if (!(await api.checkComfyuiHealth())) {
      report("Starting ComfyUI...");
      await api.startComfyui();
      await sleep(COMFYUI_START_WAIT_MS);
    }
  } catch (reason) {
    throw errorText(reason);
  }
});

/**
 * Starts the orchestrator, then the chat server with the first chat model,
 * then ComfyUI, each only when it does not answer. `onProgress` hears the
 * current step's text at once and every later one. A call while a start runs
 * joins it: it hears the same texts and settles with the same outcome. It
 * rejects with the failing command's error text; the steps after it are not
 * run.
 */
export function startAllServices(
  models: readonly ModelRecord[] | undefined,
  onProgress: ProgressListener,
): Promise<void> {
  return stackStart.run(onProgress, models);
}

/** Whether a start of the whole stack is under way (for any screen). */
export function isStartingAllServices(): boolean {
  return stackStart.running();
}

const answersTrue = (probe: () => Promise<boolean>) => probe().catch(() => false);

const stackStop = singleFlight(async (report) => {
  report("Stopping LLM server...");
  try {
    if (await api.checkLlmHealth()) await api.stopLlmServer();
  } catch {
    // ignored: the checks below show what is still up
  }
  report("Stopping ComfyUI...");
  try {
    if (await api.checkComfyuiHealth()) await api.stopComfyui();
  } catch {
    // ignored
  }
  report("Waiting for services to stop...");
  for (let i = 0; i < STOP_CHECKS; i++) {
    await sleep(STOP_CHECK_INTERVAL_MS);
    const [llm, comfy] = await Promise.all([answersTrue(api.checkLlmHealth), answersTrue(api.checkComfyuiHealth)]);
    if (!llm && !comfy) break;
  }
});

/**
 * Stops the chat server and ComfyUI when they answer, then waits up to ten
 * seconds for both to go quiet. Nothing here fails: a failed probe counts as
 * down and a failed stop is ignored. The orchestrator keeps running. A call
 * while a stop runs joins it, as a start's does.
 */
export function stopAllServices(onProgress: ProgressListener): Promise<void> {
  return stackStop.run(onProgress);
}
