import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  Ban,
  CircleCheck,
  CircleX,
  Download,
  FolderOpen,
  LoaderCircle,
  Play,
  RefreshCw,
  Square,
  Trash2,
  TriangleAlert,
} from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Dialog } from "../../components/Dialog";
import { GpuBox } from "../../components/GpuBox";
import { PageHeader } from "../../components/PageHeader";
import { api } from "../../lib/api";
import { formatGb } from "../../lib/format";
import { checkForUpdate, downloadAndInstall, getVersion, relaunch } from "../../lib/framework";
import { errorText } from "../../lib/ipc";
import { usePressHold } from "../../lib/presses";
import { queryKeys } from "../../lib/queryClient";
import type { Capabilities } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import {
  applyDownloadEvent,
  CONFIG_FALLBACK,
  INITIAL_UPDATE,
  tierChangeNotice,
  updateStatusLine,
  vramLine,
  type DownloadTally,
  type UninstallPhase,
  type UpdateView,
} from "./settings";

export function SettingsPage() {
  // Once the uninstall starts nothing may poll any more: every status call
  // reads the configuration, which would write the removed application folder
  // back, and runs wsl.exe.
  const [uninstalled, setUninstalled] = useState(false);
  const config = useQuery({ queryKey: queryKeys.config, queryFn: api.getConfig, enabled: !uninstalled });
  const c = config.data ?? CONFIG_FALLBACK;

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Settings" subtitle="Manage backends, storage, and configuration" />
      <div className="flex-1 overflow-y-auto p-6">
        <div className="max-w-2xl space-y-8">
          <Section title="App Updates">
            <UpdatesBox />
          </Section>
          <Section title="Hardware">
            <HardwareBox />
          </Section>
          <Section title="Backend Services">
            <ServiceRows polling={!uninstalled} ports={c} />
          </Section>
          <Section title="Storage">
            <div className="space-y-3">
              <DirectoryField label="Models Directory" path={c.models_dir} />
              <DirectoryField label="Outputs Directory" path={c.outputs_dir} />
            </div>
          </Section>
          <Section title="WSL2">
            <ReadOnlyField label="Distribution" value={c.wsl_distro} />
          </Section>
          <Section title="Ports">
            <div className="grid grid-cols-3 gap-3">
              <ReadOnlyField label="Orchestrator" value={String(c.orchestrator_port)} />
              <ReadOnlyField label="LLM Server" value={String(c.llm_server_port)} />
              <ReadOnlyField label="ComfyUI" value={String(c.comfyui_port)} />
            </div>
          </Section>
          <DangerZone onStart={() => setUninstalled(true)} />
        </div>
      </div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title}>
      <h2 className="mb-3 text-lg font-semibold text-white">{title}</h2>
      {children}
    </section>
  );
}

function ReadOnlyField({ label, value }: { label: string; value: string }) {
  return (
    <label className="block">
      <span className="mb-1 block text-xs text-zinc-400">{label}</span>
      <input
        readOnly
        value={value}
        className="w-full rounded-lg border border-border bg-surface px-3 py-2 text-sm text-zinc-200"
      />
    </label>
  );
}

// ---- updates ------------------------------------------------------------------

const TONES = { green: "text-green-400", brand: "text-brand", plain: "text-zinc-300", red: "text-red-400" } as const;

function UpdatesBox() {
  const [version, setVersion] = useState<string | null>(null);
  const [u, setU] = useState<UpdateView>(INITIAL_UPDATE);

  useEffect(() => {
    getVersion().then(setVersion, () => {});
  }, []);

  const check = async () => {
    setU((s) => ({ ...s, state: "checking", error: null }));
    try {
      const found = await checkForUpdate();
      setU((s) =>
        found ? { ...s, state: "available", newVersion: found.version, handle: found } : { ...s, state: "up-to-date" },
      );
    } catch (e) {
      setU((s) => ({ ...s, state: "error", error: errorText(e) }));
    }
  };

  const update = async () => {
    const handle = u.handle;
    if (!handle) return;
    setU((s) => ({ ...s, state: "downloading", percent: 0 }));
    let tally: DownloadTally = { total: 0, received: 0 };
    let percent = 0;
    try {
      await downloadAndInstall(handle, (e) => {
        const next = applyDownloadEvent(tally, percent, e);
        tally = next.tally;
        percent = next.percent;
        setU((s) => (next.finished ? { ...s, state: "ready" } : { ...s, percent: next.percent }));
      });
      setU((s) => ({ ...s, state: "ready" }));
    } catch (e) {
      setU((s) => ({ ...s, state: "error", error: errorText(e) }));
    }
  };

  const status = updateStatusLine(u);
  const button =
    "flex shrink-0 items-center gap-1 rounded-lg px-3 py-1.5 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-60";
  return (
    <div className="rounded-lg border border-border bg-surface p-4">
      <div className="flex items-center justify-between gap-4">
        <div>
          <div className="text-sm text-white">Tolvanger v{version ?? "..."}</div>
          {status && (
            <div className={`text-xs ${TONES[status.tone]}`} data-testid="update-status">
              {status.text}
            </div>
          )}
        </div>
        {u.state === "checking" ? (
          <button type="button" disabled className={`${button} bg-surface-hover text-zinc-300`}>
            <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
            Checking...
          </button>
        ) : u.state === "available" ? (
          <button
            type="button"
            onClick={() => void update()}
            className={`${button} bg-brand text-white hover:bg-brand-dark`}
          >
            <Download size={16} aria-hidden="true" />
            Update to v{u.newVersion}
          </button>
        ) : u.state === "downloading" ? (
          <button type="button" disabled className={`${button} bg-surface-hover text-zinc-300`}>
            <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
            {u.percent}%
          </button>
        ) : u.state === "ready" ? (
          <button
            type="button"
            onClick={() => void relaunch()}
            className={`${button} bg-green-600 text-white hover:bg-green-700`}
          >
            <RefreshCw size={16} aria-hidden="true" />
            Restart Now
          </button>
        ) : (
          <button
            type="button"
            onClick={() => void check()}
            className={`${button} bg-surface-hover text-zinc-200 hover:bg-surface-active`}
          >
            <RefreshCw size={16} aria-hidden="true" />
            Check for Updates
          </button>
        )}
      </div>
      {u.state === "downloading" && (
        <div className="mt-3 h-1 overflow-hidden rounded-full bg-zinc-800" role="progressbar" aria-valuenow={u.percent}>
          <div className="h-full bg-brand" style={{ width: `${u.percent}%` }} />
        </div>
      )}
    </div>
  );
}

// ---- hardware -----------------------------------------------------------------

function Badge({ on, label }: { on: boolean; label: string }) {
  const Icon = on ? CircleCheck : CircleX;
  return (
    <span
      data-enabled={on}
      className={`flex items-center gap-1 rounded-full px-2 py-0.5 text-xs ${on ? "bg-green-500/20 text-green-400" : "bg-zinc-800 text-zinc-500"}`}
    >
      <Icon size={12} aria-hidden="true" />
      {label}
    </span>
  );
}

function HardwareBox() {
  const stored = useAppStore((s) => s.capabilities);
  const setCapabilities = useAppStore((s) => s.setCapabilities);
  const [last, setLast] = useState<Capabilities | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);

  const rescan = async () => {
    setScanning(true);
    setLast(null);
    setNotice(null);
    const earlier = useAppStore.getState().capabilities?.tier ?? null;
    try {
      const found = await api.getCapabilities(await api.detectHardware());
      setLast(found);
      setCapabilities(found);
      setNotice(tierChangeNotice(earlier, found.tier));
    } catch (e) {
      console.error("Hardware scan failed:", e);
    } finally {
      setScanning(false);
    }
  };

  const shown = last ?? stored;
  return (
    <div className="rounded-lg border border-border bg-surface p-4">
      <div className="flex items-center justify-between gap-4">
        {shown ? (
          <div>
            <div className="text-sm text-white">{shown.gpu_name}</div>
            <div className="text-xs text-zinc-400" data-testid="hardware-line">
              {vramLine(shown)}
            </div>
          </div>
        ) : (
          <div />
        )}
        <button
          type="button"
          disabled={scanning}
          onClick={() => void rescan()}
          className="flex shrink-0 items-center gap-1 rounded-lg bg-surface-hover px-3 py-1.5 text-sm text-zinc-200 hover:bg-surface-active disabled:cursor-not-allowed disabled:opacity-60"
        >
          <RefreshCw size={16} className={scanning ? "animate-spin" : ""} aria-hidden="true" />
          Re-scan Hardware
        </button>
      </div>
      {shown && (
        <div className="mt-3 flex gap-2">
          <Badge on={shown.chat} label="Chat" />
          <Badge on={shown.image_gen} label="Image Gen" />
          <Badge on={shown.video_gen} label="Video Gen" />
        </div>
      )}
      {notice && (
        <p className="mt-3 text-sm text-brand" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}

// ---- services -----------------------------------------------------------------

function ServiceRow({
  name,
  port,
  running,
  children,
}: {
  name: string;
  port: number;
  running: boolean;
  children?: ReactNode;
}) {
  return (
    <div
      className="flex items-center justify-between gap-4 rounded-lg border border-border bg-surface p-3"
      data-testid={`service-${name}`}
    >
      <div className="flex items-center gap-3">
        <span
          data-running={running}
          className={`h-2.5 w-2.5 rounded-full ${running ? "bg-green-500 shadow-[0_0_8px] shadow-green-500/60" : "bg-zinc-600"}`}
        />
        <div>
          <div className="text-sm text-white">{name}</div>
          <div className="text-xs text-zinc-400">{running ? `Running on port ${port}` : "Not running"}</div>
        </div>
      </div>
      {children}
    </div>
  );
}

function ServiceRows({ polling, ports }: { polling: boolean; ports: typeof CONFIG_FALLBACK }) {
  const client = useQueryClient();
  const poll = { refetchInterval: 3000, enabled: polling } as const;
  const status = useQuery({
    queryKey: queryKeys.orchestratorStatus,
    queryFn: api.getOrchestratorStatus,
    retry: false,
    ...poll,
  });
  const llm = useQuery({ queryKey: queryKeys.llmHealth, queryFn: api.checkLlmHealth, ...poll });
  const comfy = useQuery({ queryKey: queryKeys.comfyuiHealth, queryFn: api.checkComfyuiHealth, ...poll });
  const presses = usePressHold<"start" | "stop">();
  const starting = presses.held.has("start");
  const stopping = presses.held.has("stop");

  const orchestratorUp = !status.isError && status.data?.healthy === true;
  const llmUp = !llm.isError && llm.data === true;
  const comfyUp = !comfy.isError && comfy.data === true;
  const gpu = status.isError ? undefined : status.data;

  const start = () =>
    presses.press("start", () =>
      api.startOrchestrator().then(
        () => client.invalidateQueries({ queryKey: queryKeys.orchestratorStatus }),
        () => {},
      ),
    );
  const stop = () =>
    presses.press("stop", () =>
      api.stopLlmServer().then(
        () => {
          void client.invalidateQueries({ queryKey: queryKeys.llmHealth });
          void client.invalidateQueries({ queryKey: queryKeys.orchestratorStatus });
        },
        () => {},
      ),
    );

  const small =
    "flex items-center gap-1 rounded-lg px-3 py-1.5 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-60";
  return (
    <div className="space-y-2">
      <ServiceRow name="Orchestrator" port={ports.orchestrator_port} running={orchestratorUp}>
        {!orchestratorUp && (
          <button
            type="button"
            disabled={starting}
            onClick={start}
            className={`${small} bg-green-600 text-white hover:bg-green-700`}
          >
            <Play size={14} className={starting ? "animate-spin" : ""} aria-hidden="true" />
            Start
          </button>
        )}
      </ServiceRow>
      <ServiceRow name="LLM Server" port={ports.llm_server_port} running={llmUp}>
        {llmUp && (
          <button
            type="button"
            disabled={stopping}
            onClick={stop}
            className={`${small} bg-red-600 text-white hover:bg-red-700`}
          >
            <Square size={14} aria-hidden="true" />
            Stop
          </button>
        )}
      </ServiceRow>
      <ServiceRow name="ComfyUI (Image/Video)" port={ports.comfyui_port} running={comfyUp}>
        {comfyUp && (
          <button
            type="button"
            title="Clear all queued generations"
            onClick={() => void api.clearComfyuiQueue().catch(() => {})}
            className={`${small} bg-surface-hover text-zinc-200 hover:bg-surface-active`}
          >
            <Ban size={14} aria-hidden="true" />
            Clear Queue
          </button>
        )}
      </ServiceRow>
      <GpuBox status={gpu} />
    </div>
  );
}

// ---- storage ------------------------------------------------------------------

function DirectoryField({ label, path }: { label: string; path: string }) {
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const open = () => {
    setError(null);
    clearTimeout(timer.current);
    api.openDirectory(path).catch((e: unknown) => {
      setError(errorText(e));
      timer.current = setTimeout(() => setError(null), 3000);
    });
  };

  return (
    <div>
      <span className="mb-1 block text-xs text-zinc-400">{label}</span>
      <div className="flex gap-2">
        <div
          className="min-w-0 flex-1 truncate rounded-lg border border-border bg-surface px-3 py-2 text-sm text-zinc-200"
          data-testid={`folder-${label}`}
        >
          {path}
        </div>
        <button
          type="button"
          aria-label={`Open ${label}`}
          title={path ? "Open in Explorer" : "Directory not created yet"}
          disabled={!path}
          onClick={open}
          className="rounded-lg border border-border px-3 text-zinc-300 hover:bg-surface-hover disabled:cursor-not-allowed disabled:opacity-40"
        >
          <FolderOpen size={16} aria-hidden="true" />
        </button>
      </div>
      {error && <p className="mt-1 text-xs text-red-400">{error}</p>}
    </div>
  );
}

// ---- danger zone --------------------------------------------------------------

function DangerZone({ onStart }: { onStart: () => void }) {
  const [phase, setPhase] = useState<UninstallPhase>("idle");
  const [size, setSize] = useState<string | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  // The phase stays "idle" while the models folder is measured, which can
  // take seconds: the button shows that it works meanwhile.
  const presses = usePressHold<"measure">();
  const measuring = presses.held.has("measure");
  const ids = { confirm: useId(), note: useId(), models: useId() };
  const uninstallButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);

  const ask = () =>
    presses.press("measure", () =>
      api
        .getModelsSize()
        .then(
          (bytes) => setSize(formatGb(bytes)),
          () => setSize(null),
        )
        .finally(() => setPhase("confirm")),
    );
  const cancel = () => setPhase("idle");

  const uninstall = async (deleteModels: boolean) => {
    setPhase("running");
    onStart();
    try {
      const result = await api.uninstallTolvanger(deleteModels);
      setErrors(result.errors);
    } catch (e) {
      setErrors([errorText(e)]);
    }
    setPhase("done");
  };

  if (phase === "done") {
    return (
      <div
        className="flex flex-col items-center gap-2 rounded-lg border border-border bg-surface p-6 text-center"
        role="status"
      >
        <CircleCheck size={32} className="text-green-500" aria-hidden="true" />
        <p className="text-white">Tolvanger has been uninstalled.</p>
        {errors.map((e, i) => (
          <p key={i} className="text-xs text-yellow-400" data-testid="uninstall-error">
            {e}
          </p>
        ))}
        <p className="text-sm text-zinc-400">You can safely close this window.</p>
      </div>
    );
  }

  const red =
    "flex items-center gap-1 rounded-lg bg-red-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-red-700 disabled:cursor-wait disabled:opacity-80";
  const plain = "rounded-lg border border-border px-3 py-1.5 text-sm text-zinc-200 hover:bg-surface-hover";
  return (
    <section aria-label="Danger Zone">
      <h2 className="mb-3 text-lg font-semibold text-red-400">Danger Zone</h2>
      <div className="rounded-lg border border-red-500/50 p-4">
        {phase === "idle" && (
          <div className="flex items-center justify-between gap-4">
            <div>
              <div className="text-sm text-white">Uninstall Tolvanger</div>
              <div className="text-xs text-zinc-400">Remove all AI components, WSL packages, and config files</div>
            </div>
            <button
              ref={uninstallButton}
              type="button"
              onClick={ask}
              disabled={measuring}
              aria-busy={measuring}
              className={red}
            >
              {measuring ? (
                <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
              ) : (
                <Trash2 size={16} aria-hidden="true" />
              )}
              Uninstall
            </button>
          </div>
        )}
        {phase === "confirm" && (
          <Dialog
            labelledBy={ids.confirm}
            describedBy={ids.note}
            onCancel={cancel}
            initialFocus={cancelButton}
            returnFocus={uninstallButton}
            className="space-y-3"
          >
            <div className="flex items-start gap-2">
              <TriangleAlert size={20} className="shrink-0 text-yellow-400" aria-hidden="true" />
              <div>
                <p id={ids.confirm} className="text-sm text-white">
                  This will remove Tolvanger and all installed AI components.
                </p>
                <p id={ids.note} className="text-xs text-zinc-400">
                  Your generated images and videos will not be deleted.
                </p>
              </div>
            </div>
            <div className="flex gap-2">
              <button type="button" onClick={() => setPhase("models")} className={red}>
                Continue
              </button>
              <button ref={cancelButton} type="button" onClick={cancel} className={plain}>
                Cancel
              </button>
            </div>
          </Dialog>
        )}
        {/* Both answers go on with the uninstall: there is no way back, so
            Escape does nothing here, and the focus rests on the question. */}
        {phase === "models" && (
          <Dialog labelledBy={ids.models} className="space-y-3">
            <p id={ids.models} className="text-sm text-white">
              Do you want to delete your AI models?{size !== null && ` This will free up ${size} of disk space.`}
            </p>
            <div className="flex gap-2">
              <button type="button" onClick={() => void uninstall(true)} className={red}>
                Yes, delete models
              </button>
              <button type="button" onClick={() => void uninstall(false)} className={plain}>
                No, keep models
              </button>
            </div>
          </Dialog>
        )}
        {phase === "running" && (
          <p className="flex items-center gap-2 text-sm text-zinc-300">
            <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
            Removing Tolvanger components...
          </p>
        )}
      </div>
    </section>
  );
}
