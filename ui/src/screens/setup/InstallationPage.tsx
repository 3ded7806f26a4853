import {
  ChevronDown,
  ChevronRight,
  Circle,
  CircleCheck,
  CircleX,
  Clock,
  Download,
  LoaderCircle,
  Play,
  RotateCcw,
  SkipForward,
  Swords,
  TriangleAlert,
} from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useStore } from "zustand";
import { Dialog } from "../../components/Dialog";
import { api } from "../../lib/api";
import type { DownloadProgressPayload } from "../../lib/events";
import { errorText, subscribe } from "../../lib/ipc";
import { usePressHold } from "../../lib/presses";
import { sleep } from "../../lib/services";
import type { DownloadRequest, ScanResult, SetupState, SetupStepId, StepState } from "../../lib/types";
import { needsRestart, overallProgress } from "./format";
import { createSetupStore, type SetupStore } from "./setupStore";

export const STUCK_AFTER_SECONDS = 300;
export const STUCK_CHECK_MS = 10_000;
export const SCAN_TO_RUN_MS = 500;
export const COMPLETE_AFTER_MS = 1500;
/** A followed download that sends no news for this long is a leftover (the backend gives up a silent stream after 120 s). */
export const FOLLOWED_SILENCE_MS = 150_000;

export type BaselinePhase = "idle" | "detecting" | "downloading" | "complete";

export function InstallationPage({ onComplete }: { onComplete: () => void }) {
  const [store] = useState<SetupStore>(() => createSetupStore());
  const state = useStore(store, (s) => s.state);
  const stepLogs = useStore(store, (s) => s.stepLogs);
  // A step runs: this page's own, or one the backend reports running (after
  // a reload of the page in the middle of it).
  const runningStepId = useStore(store, (s) => s.runningStepId());
  const isRunning = runningStepId !== null;
  const completedCount = useStore(store, (s) => s.completedCount());
  const [baseline, setBaseline] = useState<BaselinePhase>("idle");
  const [baselineProgress, setBaselineProgress] = useState(0);
  const [baselineName, setBaselineName] = useState("");
  const [scanResult, setScanResult] = useState<ScanResult | null>(null);
  const [showScan, setShowScan] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  const resetText = useId();
  const resetCancel = useRef<HTMLButtonElement>(null);
  // The main button waits from its press until the run it starts has ended
  // (or the scan before it has failed): a second press while the scan runs
  // must not start the steps beside it.
  const presses = usePressHold<"start">();
  const starting = presses.held.has("start");
  // Where the scan's outcome goes: the result, or null when it failed.
  const scanOutcome = useRef<((result: ScanResult | null) => void) | null>(null);
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;

  const [follower] = useState(() => createDownloadFollower(FOLLOWED_SILENCE_MS));
  // False once the page has gone: the baseline check, which outlives a run
  // of its effect (that effect runs anew as soon as the phase moves on),
  // must then arm no silence timer, which could start a download long after.
  const mounted = useRef(false);

  // Mount: state, the two setup subscriptions and the download progress.
  useEffect(() => {
    mounted.current = true;
    const s = store.getState();
    void s.checkAndLoadState();
    s.startListening();
    const endProgress = subscribe("download-progress", ({ payload }) => {
      setBaselineProgress(payload.progress);
      if (payload.status === "complete") setBaseline("complete");
      if (follower.failedBy(payload)) {
        console.error("Baseline model download failed:", payload.status);
        setBaseline("complete");
      }
    });
    return () => {
      mounted.current = false;
      store.getState().stopListening();
      endProgress();
      follower.stop();
    };
  }, [store, follower]);

  // Every step complete: fetch the recommended chat model once.
  useEffect(() => {
    if (!state || baseline !== "idle" || !state.completed_at) return;
    setBaseline("detecting");
    const failed = (error: unknown) => {
      console.error("Baseline model download failed:", error);
      setBaseline("complete");
    };
    void (async () => {
      try {
        const info = await api.detectHardware();
        const model = (await api.getRecommendations(info)).chat_model;
        const file = model.hf_filename;
        if (!file) {
          setBaseline("complete");
          return;
        }
        await api.scanModelFolders().catch(() => undefined);
        const records = await api.listModels();
        const present = records.find((m) => m.hf_filename === file && m.status === "available");
        if (present) {
          console.log("Baseline model already on disk, skipping download");
          setBaselineName(present.name);
          setBaseline("complete");
          return;
        }
        const download = () => {
          setBaselineName(model.name);
          setBaseline("downloading");
          const request: DownloadRequest = {
            name: model.name,
            hf_repo_id: model.hf_repo_id,
            hf_filename: file,
            model_type: "llm",
            is_baseline: true,
          };
          return api.downloadModel(request);
        };
        const running = records.find((m) => m.hf_filename === file && m.status === "downloading");
        if (running) {
          if (!mounted.current) return;
          setBaselineName(running.name);
          setBaselineProgress(Math.max(0, running.download_pct));
          setBaseline("downloading");
          follower.follow(running.id, () => void download().catch(failed));
          return;
        }
        await download();
      } catch (error) {
        failed(error);
      }
    })();
  }, [state, baseline, follower]);

  useEffect(() => {
    if (baseline !== "complete") return;
    const timer = setTimeout(() => onCompleteRef.current(), COMPLETE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [baseline]);

  if (!state) {
    return (
      <div className="flex justify-center py-12" role="status" aria-label="Loading">
        <LoaderCircle size={24} className="animate-spin text-zinc-400" aria-hidden="true" />
      </div>
    );
  }

  const steps = store.getState().stepOrder();
  const { done, percent } = overallProgress(completedCount, baseline === "complete");
  const showMain = !isRunning && completedCount < steps.length && !state.pending_reboot && baseline === "idle";
  const restart = state.pending_reboot || needsRestart(state);

  const start = () =>
    presses.press("start", async () => {
      if (!scanResult && !showScan) {
        const result = await new Promise<ScanResult | null>((resolve) => {
          scanOutcome.current = resolve;
          setShowScan(true);
        });
        // A failed scan starts no run; the next press runs without one.
        if (!result) return;
        await sleep(SCAN_TO_RUN_MS);
      }
      await store.getState().runAllPending();
    });
  const scanEnded = (result: ScanResult | null) => {
    if (result) setScanResult(result);
    scanOutcome.current?.(result);
    scanOutcome.current = null;
  };
  const reset = async () => {
    setResetting(true);
    try {
      await api.resetSetup();
      window.location.reload();
    } catch (error) {
      console.error("Reset failed:", error);
      setResetting(false);
    }
  };

  return (
    <div className="mx-auto w-full max-w-2xl p-8">
      <div className="flex flex-col items-center text-center" data-testid="install-header">
        <Swords size={40} className="text-brand" aria-hidden="true" />
        <h1 className="mt-3 text-xl font-bold text-white">Installing Tolvanger</h1>
        <p className="mt-1 text-sm text-zinc-400">Setting up your local AI environment</p>
      </div>
      <div className="mt-6 mb-6">
        <div className="mb-2 flex justify-between text-sm text-zinc-400">
          <span data-testid="steps-complete">
            {done}/{9} steps complete
          </span>
          <span data-testid="percent">{Math.round(percent)}%</span>
        </div>
        <div className="h-2 overflow-hidden rounded-full bg-zinc-800">
          <div className="h-full rounded-full bg-brand transition-all duration-500" style={{ width: `${percent}%` }} />
        </div>
      </div>
      {showMain && (
        <button
          type="button"
          disabled={starting}
          onClick={start}
          className="mb-6 flex w-full items-center justify-center gap-2 rounded-lg bg-brand py-3 text-sm font-medium text-white hover:bg-brand-dark disabled:cursor-not-allowed disabled:opacity-50"
        >
          <Play size={16} aria-hidden="true" />
          {completedCount === 0 && !scanResult ? "Start Setup" : "Continue Setup"}
        </button>
      )}
      {isRunning && (
        <div className="mb-6 flex items-center justify-center gap-2 text-sm text-zinc-400">
          <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
          Installing... please wait
        </div>
      )}
      <div className="flex flex-col gap-2">
        {showScan && <ScanPanel autoStart onComplete={scanEnded} onFailed={() => scanEnded(null)} setupState={state} />}
        {steps.map((id) => {
          const step = state.steps[id];
          if (!step) return null;
          const label = store.getState().stepLabel(id);
          return (
            <StepCard
              key={id}
              stepId={id}
              name={label.name}
              description={label.description}
              step={step}
              logs={stepLogs[id] ?? []}
              active={runningStepId === id}
              retryDisabled={isRunning || starting}
              onRetry={() => void store.getState().retryStep(id)}
            />
          );
        })}
        <BaselineModelCard phase={baseline} progress={baselineProgress} name={baselineName} />
      </div>
      {isRunning ? (
        <p className="mt-6 text-center text-xs text-zinc-500">
          Some steps may require your WSL password. Check the output logs if a step seems stuck.
        </p>
      ) : (
        <div className="mt-6 text-center">
          <button
            type="button"
            onClick={() => setConfirmReset(true)}
            className="text-xs text-zinc-500 hover:text-zinc-300"
          >
            Having trouble? Reset and start over →
          </button>
          {confirmReset && (
            <Dialog
              labelledBy={resetText}
              onCancel={() => setConfirmReset(false)}
              initialFocus={resetCancel}
              className="mt-3 rounded-lg border border-border p-4 text-sm text-zinc-300"
            >
              <p id={resetText}>This will clear all installation progress. You will need to go through setup again.</p>
              <div className="mt-3 flex justify-center gap-2">
                <button
                  type="button"
                  disabled={resetting}
                  onClick={() => void reset()}
                  className="flex items-center gap-1 rounded-lg bg-red-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-red-700 disabled:opacity-50"
                >
                  {resetting ? (
                    <LoaderCircle size={14} className="animate-spin" aria-hidden="true" />
                  ) : (
                    <RotateCcw size={14} aria-hidden="true" />
                  )}
                  Yes, reset everything
                </button>
                <button
                  ref={resetCancel}
                  type="button"
                  onClick={() => setConfirmReset(false)}
                  className="rounded-lg border border-border px-3 py-1.5 text-xs text-zinc-300 hover:bg-surface-hover"
                >
                  Cancel
                </button>
              </div>
            </Dialog>
          )}
        </div>
      )}
      {restart && <RestartDialog onDismiss={() => void store.getState().loadState()} />}
    </div>
  );
}

/**
 * Follows a baseline download that was under way before the page was shown
 * (the page was reloaded during it): it goes on in the backend, so the page
 * waits for its events instead of starting a second download of the file.
 * A download in progress reports every piece it receives, and the backend
 * fails one whose stream stays silent for two minutes, so a record that
 * stays silent for `silenceMs` belongs to no running download: a leftover of
 * an earlier run, for which `leftover` starts the download anew.
 */
export function createDownloadFollower(silenceMs: number) {
  let followed: { id: string; leftover: () => void; silence?: ReturnType<typeof setTimeout> } | null = null;
  const stop = () => {
    clearTimeout(followed?.silence);
    followed = null;
  };
  const expectNews = () => {
    const f = followed;
    if (!f) return;
    clearTimeout(f.silence);
    f.silence = setTimeout(() => {
      stop();
      f.leftover();
    }, silenceMs);
  };
  return {
    follow(id: string, leftover: () => void) {
      stop();
      followed = { id, leftover };
      expectNews();
    },
    /**
     * Takes in a progress event: news of the followed download, or its end,
     * which ends the following. True when that end left no file.
     */
    failedBy(event: DownloadProgressPayload): boolean {
      if (!followed || event.model_id !== followed.id) return false;
      if (event.status === "downloading") {
        expectNews();
        return false;
      }
      stop();
      return event.status !== "complete";
    },
    stop,
  };
}

export function StepStatusIcon({ status }: { status: StepState["status"] }) {
  switch (status) {
    case "completed":
      return <CircleCheck size={20} className="shrink-0 text-green-500" aria-label="completed" />;
    case "running":
      return <LoaderCircle size={20} className="shrink-0 animate-spin text-brand" aria-label="running" />;
    case "failed":
      return <CircleX size={20} className="shrink-0 text-red-500" aria-label="failed" />;
    case "skipped":
      return <SkipForward size={20} className="shrink-0 text-zinc-500" aria-label="skipped" />;
    default:
      return <Circle size={20} className="shrink-0 text-zinc-700" aria-label="pending" />;
  }
}

/** Shows the stuck hint once an active step has been silent for longer than the threshold. */
export function useStuckHint(active: boolean, lineCount: number): boolean {
  const last = useRef(Date.now());
  const [stuck, setStuck] = useState(false);
  useEffect(() => {
    if (active) last.current = Date.now();
  }, [active]);
  useEffect(() => {
    if (lineCount === 0) return;
    last.current = Date.now();
    setStuck(false);
  }, [lineCount]);
  useEffect(() => {
    if (!active) {
      setStuck(false);
      return;
    }
    const timer = setInterval(() => {
      if (Date.now() - last.current > STUCK_AFTER_SECONDS * 1000) setStuck(true);
    }, STUCK_CHECK_MS);
    return () => clearInterval(timer);
  }, [active]);
  return active && stuck;
}

function StepCard(props: {
  stepId: SetupStepId;
  name: string;
  description: string;
  step: StepState;
  logs: string[];
  active: boolean;
  retryDisabled: boolean;
  onRetry: () => void;
}) {
  const { stepId, name, description, step, logs, active, retryDisabled, onRetry } = props;
  const [open, setOpen] = useState(false);
  const stuck = useStuckHint(active, logs.length);
  const failed = step.status === "failed";
  const look = failed ? "border-red-500/50 bg-red-500/5" : active ? "border-brand bg-brand/5" : "border-border";
  return (
    <div className={`rounded-lg border p-3 ${look}`} data-testid={`step-${stepId}`} data-status={step.status}>
      <div className="flex items-center gap-3">
        <StepStatusIcon status={step.status} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="text-sm font-medium text-white">{name}</span>
            {step.attempts > 1 && <span className="text-[10px] text-zinc-400">Attempt {step.attempts}</span>}
          </div>
          <div className="truncate text-xs text-zinc-400">{description}</div>
        </div>
        {failed && (
          <button
            type="button"
            disabled={retryDisabled}
            onClick={onRetry}
            className="flex items-center gap-1 rounded-md bg-brand px-2 py-1 text-xs text-white hover:bg-brand-dark disabled:cursor-not-allowed disabled:opacity-50"
          >
            <RotateCcw size={12} aria-hidden="true" />
            Retry
          </button>
        )}
        {logs.length > 0 && !active && (
          <button
            type="button"
            aria-label={open ? "Hide log" : "Show log"}
            onClick={() => setOpen(!open)}
            className="text-zinc-400"
          >
            {open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />}
          </button>
        )}
      </div>
      {failed && step.error && <p className="mt-2 text-xs text-red-400">{step.error}</p>}
      {stuck && (
        <div
          className="mt-2 flex items-start gap-2 rounded-md bg-yellow-500/10 p-2 text-xs text-yellow-400"
          data-testid="stuck-hint"
        >
          <TriangleAlert size={14} className="mt-0.5 shrink-0" aria-hidden="true" />
          <span>
            This step is taking longer than expected. If it appears stuck, open PowerShell and run:{" "}
            <code className="font-mono">wsl -d Ubuntu</code> to check if WSL requires your password.
          </span>
        </div>
      )}
      {(active || open) && <StepLogView lines={logs} />}
    </div>
  );
}

export function StepLogView({ lines }: { lines: string[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [lines.length]);
  if (lines.length === 0) return null;
  return (
    <div
      className="mt-2 max-h-48 overflow-y-auto rounded-md bg-zinc-950 p-3 font-mono text-[11px] leading-relaxed text-zinc-400"
      data-testid="step-log"
    >
      {lines.map((line, i) => (
        <div key={i} className="break-all whitespace-pre-wrap">
          {line}
        </div>
      ))}
      <div ref={end} />
    </div>
  );
}

type ScanPhase = "idle" | "scanning" | "done" | "error";
type RowStatus = "ok" | "warn" | "missing";

function ScanRow({ status, label, details }: { status: RowStatus; label: string; details: string }) {
  const look = { ok: "text-zinc-300", warn: "text-yellow-400", missing: "text-zinc-500" }[status];
  return (
    <div className={`flex items-center gap-2 text-xs ${look}`} data-status={status}>
      {status === "ok" ? (
        <CircleCheck size={14} className="text-green-500" aria-hidden="true" />
      ) : (
        <TriangleAlert
          size={14}
          className={status === "warn" ? "text-yellow-400" : "text-zinc-500"}
          aria-hidden="true"
        />
      )}
      <span className="sr-only">{label}: </span>
      {details}
    </div>
  );
}

export function scanRows(r: ScanResult): { label: string; status: RowStatus; details: string }[] {
  const pick = (ok: boolean, warn: boolean): RowStatus => (ok ? "ok" : warn ? "warn" : "missing");
  return [
    { label: "WSL", status: pick(r.wsl.ubuntu_registered, r.wsl.installed), details: r.wsl.details },
    {
      label: "NVIDIA driver",
      status: pick(r.nvidia_driver.found && r.nvidia_driver.compatible, r.nvidia_driver.found),
      details: r.nvidia_driver.details,
    },
    { label: "CUDA", status: pick(r.cuda.found && r.cuda.compatible, r.cuda.found), details: r.cuda.details },
    { label: "Python", status: pick(r.python.found_wsl || r.python.found_windows, false), details: r.python.details },
    { label: "Git", status: pick(r.git.found, false), details: r.git.details },
    { label: "CMake", status: pick(r.cmake.found, false), details: r.cmake.details },
  ];
}

function ScanPanel({
  autoStart,
  onComplete,
  onFailed,
  setupState,
}: {
  autoStart: boolean;
  onComplete: (r: ScanResult) => void;
  onFailed: () => void;
  setupState: SetupState;
}) {
  const [phase, setPhase] = useState<ScanPhase>("idle");
  const [error, setError] = useState("");
  const [result, setResult] = useState<ScanResult | null>(null);
  const [open, setOpen] = useState(true);
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;
  const onFailedRef = useRef(onFailed);
  onFailedRef.current = onFailed;
  const started = useRef(false);
  useEffect(() => {
    if (!autoStart || started.current) return;
    started.current = true;
    setPhase("scanning");
    setError("");
    api.scanSystem().then(
      (r) => {
        setResult(r);
        setPhase("done");
        onCompleteRef.current(r);
      },
      (e) => {
        setError(errorText(e));
        setPhase("error");
        onFailedRef.current();
      },
    );
  }, [autoStart]);
  if (phase === "idle") return null;
  const title = { scanning: "Scanning system...", done: "System scan complete", error: "Scan failed" }[phase];
  return (
    <div className="mb-2 rounded-lg border border-border p-3" data-testid="scan-panel">
      <button type="button" onClick={() => setOpen(!open)} className="flex w-full items-center gap-3 text-left">
        {phase === "scanning" && <LoaderCircle size={20} className="animate-spin text-brand" aria-hidden="true" />}
        {phase === "done" && <CircleCheck size={20} className="text-green-500" aria-hidden="true" />}
        {phase === "error" && <CircleX size={20} className="text-red-500" aria-hidden="true" />}
        <span className="flex-1 text-sm font-medium text-white">{title}</span>
        {phase === "done" &&
          (open ? <ChevronDown size={16} aria-hidden="true" /> : <ChevronRight size={16} aria-hidden="true" />)}
      </button>
      {phase === "scanning" && (
        <p className="mt-2 pl-8 text-xs text-zinc-400">Checking for existing installations...</p>
      )}
      {phase === "error" && <p className="mt-2 pl-8 text-xs text-red-400">{error}</p>}
      {phase === "done" && open && result && (
        <div className="mt-2 flex flex-col gap-1.5 pl-8">
          {scanRows(result).map((row) => (
            <ScanRow key={row.label} {...row} />
          ))}
          {result.wsl.installed &&
            !result.wsl.ubuntu_registered &&
            setupState.steps.enable_wsl?.status !== "completed" && (
              <p className="mt-1 rounded-md bg-yellow-500/10 p-2 text-xs text-yellow-400">
                WSL2 is enabled but Ubuntu is not installed. This may require a system restart — if installation fails,
                please restart and relaunch Tolvanger.
              </p>
            )}
        </div>
      )}
    </div>
  );
}

export function RestartDialog({ onDismiss }: { onDismiss: () => void }) {
  const title = useId();
  const later = useRef<HTMLButtonElement>(null);
  const restartNow = async () => {
    try {
      await api.restartComputer();
    } catch {
      onDismiss();
    }
  };
  // Escape is "I'll restart manually", where the focus starts too: no key
  // restarts the computer by chance.
  return (
    <Dialog
      modal
      labelledBy={title}
      onCancel={onDismiss}
      initialFocus={later}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 backdrop-blur-sm"
    >
      <div className="w-full max-w-md rounded-xl border border-border bg-surface p-8 text-center">
        <RotateCcw size={48} className="mx-auto text-brand" aria-hidden="true" />
        <h2 id={title} className="mt-4 text-xl font-bold text-white">
          Restart Required
        </h2>
        <p className="mt-2 text-sm text-zinc-400">
          WSL2 has been enabled. Windows requires a restart before installation can continue.
        </p>
        <p className="mt-2 text-sm text-zinc-500">
          Please save your work. Your PC will restart in 5 seconds and Tolvanger will resume installation automatically
          when you relaunch it.
        </p>
        <div className="mt-6 flex justify-center gap-3">
          <button
            type="button"
            onClick={() => void restartNow()}
            className="flex items-center gap-2 rounded-lg bg-brand px-4 py-2 text-sm font-medium text-white hover:bg-brand-dark"
          >
            <RotateCcw size={16} aria-hidden="true" />
            Restart now
          </button>
          <button
            ref={later}
            type="button"
            onClick={onDismiss}
            className="flex items-center gap-2 rounded-lg border border-border px-4 py-2 text-sm text-zinc-300 hover:bg-surface-hover"
          >
            <Clock size={16} aria-hidden="true" />
            I&apos;ll restart manually
          </button>
        </div>
      </div>
    </Dialog>
  );
}

function BaselineModelCard({ phase, progress, name }: { phase: BaselinePhase; progress: number; name: string }) {
  if (phase === "idle") {
    return (
      <div className="flex items-center gap-3 rounded-lg border border-border p-3 opacity-50" data-testid="baseline">
        <Download size={20} className="text-zinc-600" aria-hidden="true" />
        <div>
          <div className="text-sm font-medium text-zinc-400">Download Baseline Model</div>
          <div className="text-xs text-zinc-500">Will auto-download after installation completes</div>
        </div>
      </div>
    );
  }
  if (phase === "complete") {
    return (
      <div className="flex items-center gap-3 rounded-lg border border-border p-3" data-testid="baseline">
        <CircleCheck size={20} className="text-green-500" aria-hidden="true" />
        <div>
          <div className="text-sm font-medium text-white">Baseline Model Ready</div>
          <div className="text-xs text-zinc-400">{name || "Chat model downloaded"}</div>
        </div>
      </div>
    );
  }
  return (
    <div className="rounded-lg border border-brand bg-brand/5 p-3" data-testid="baseline">
      <div className="flex items-center gap-3">
        <LoaderCircle size={20} className="animate-spin text-brand" aria-hidden="true" />
        <span className="flex-1 text-sm font-medium text-white">
          {phase === "detecting" ? "Detecting best model..." : `Downloading ${name}`}
        </span>
        {phase === "downloading" && (
          <span className="text-xs text-zinc-400" data-testid="baseline-percent">
            {(progress * 100).toFixed(1)}%
          </span>
        )}
      </div>
      {phase === "downloading" && (
        <div className="mt-2 h-1.5 overflow-hidden rounded-full bg-zinc-800">
          <div
            className="h-full rounded-full bg-brand transition-all duration-300"
            style={{ width: `${progress * 100}%` }}
          />
        </div>
      )}
    </div>
  );
}
