import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  CircleCheck,
  CircleX,
  Image,
  LoaderCircle,
  MessageSquare,
  Play,
  Square,
  Swords,
  Video,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { GpuBox } from "../../components/GpuBox";
import { api } from "../../lib/api";
import { errorText } from "../../lib/ipc";
import { queryKeys } from "../../lib/queryClient";
import { chatModels, startAllServices, stopAllServices } from "../../lib/services";
import type { ModelRecord } from "../../lib/types";

export type DashboardRunState = "idle" | "starting" | "done" | "stopping" | "stopped" | "error";

export const STATUS_POLL_MS = 3000;
export const DONE_TO_IDLE_MS = 4000;
/** Shown until the configuration is read. */
export const DEFAULT_PORTS = { orchestrator: 9470, llm: 9471, comfyui: 9472 } as const;

/** Marks the three status queries stale so they are fetched again at once. */
function useRefreshStatus() {
  const client = useQueryClient();
  return useCallback(() => {
    for (const key of [queryKeys.orchestratorStatus, queryKeys.llmHealth, queryKeys.comfyuiHealth])
      void client.invalidateQueries({ queryKey: key });
  }, [client]);
}

export function DashboardPage() {
  const navigate = useNavigate();
  const refresh = useRefreshStatus();
  const status = useQuery({
    queryKey: queryKeys.orchestratorStatus,
    queryFn: api.getOrchestratorStatus,
    refetchInterval: STATUS_POLL_MS,
    retry: false,
  });
  const llm = useQuery({ queryKey: queryKeys.llmHealth, queryFn: api.checkLlmHealth, refetchInterval: STATUS_POLL_MS });
  const comfy = useQuery({
    queryKey: queryKeys.comfyuiHealth,
    queryFn: api.checkComfyuiHealth,
    refetchInterval: STATUS_POLL_MS,
  });
  const models = useQuery({ queryKey: queryKeys.models, queryFn: api.listModels });
  const config = useQuery({ queryKey: queryKeys.config, queryFn: api.getConfig });

  const [runState, setRunState] = useState<DashboardRunState>("idle");
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState("");
  const autoStarted = useRef(false);

  // A failed last request counts as down, whatever an earlier one said.
  const orchestratorUp = !status.isError && status.data?.healthy === true;
  const llmUp = !llm.isError && llm.data === true;
  const comfyUp = !comfy.isError && comfy.data === true;
  const allUp = orchestratorUp && llmUp && comfyUp;
  const runningCount = [orchestratorUp, llmUp, comfyUp].filter(Boolean).length;
  const firstChatModel = chatModels(models.data)[0];

  const start = useCallback(
    async (installed: ModelRecord[] | undefined) => {
      setRunState("starting");
      setError(null);
      setProgress("Starting orchestrator...");
      try {
        await startAllServices(installed, setProgress);
      } catch (reason) {
        setProgress("");
        setError(errorText(reason));
        setRunState("error");
        refresh();
        return;
      }
      setProgress("");
      setRunState("done");
      refresh();
      setTimeout(() => setRunState((s) => (s === "done" ? "idle" : s)), DONE_TO_IDLE_MS);
    },
    [refresh],
  );

  // A second press before the button shows "Stopping..." joins the stop under way.
  const stop = async () => {
    setRunState("stopping");
    setError(null);
    await stopAllServices(setProgress);
    setProgress("");
    setRunState("stopped");
    refresh();
  };

  // The automatic start: once per showing of the screen, when every status
  // query has answered, the models are known and something is down.
  const answered = !status.isPending && !llm.isPending && !comfy.isPending && models.data !== undefined;
  useEffect(() => {
    if (autoStarted.current || !answered || allUp) return;
    if (runState !== "idle" && runState !== "done" && runState !== "error") return;
    autoStarted.current = true;
    void start(models.data);
  }, [answered, allUp, runState, start, models.data]);

  const ports = {
    orchestrator: config.data?.orchestrator_port ?? DEFAULT_PORTS.orchestrator,
    llm: config.data?.llm_server_port ?? DEFAULT_PORTS.llm,
    comfyui: config.data?.comfyui_port ?? DEFAULT_PORTS.comfyui,
  };
  const gpu = status.isError ? undefined : status.data;

  return (
    <section className="mx-auto max-w-4xl p-6">
      <header className="mb-6 flex items-center gap-3">
        <Swords size={32} className="text-brand" aria-hidden="true" />
        <div>
          <h1 className="text-2xl font-bold text-white">Tolvanger</h1>
          <p className="text-sm text-zinc-400" data-testid="running-count">
            {runningCount}/3 services running
          </p>
        </div>
      </header>

      <MainButton
        runState={runState}
        progress={progress}
        allUp={allUp}
        onStart={() => void start(models.data)}
        onRestart={() => {
          setRunState("idle");
          void start(models.data);
        }}
        onStop={() => void stop()}
      />
      {runState === "stopped" && <p className="mt-2 text-sm text-green-400">All services stopped</p>}
      {runState === "error" && error && (
        <p className="mt-2 text-sm text-red-400" role="alert">
          {error}
        </p>
      )}

      <h2 className="mt-8 mb-3 text-lg font-semibold text-white">Services</h2>
      <div className="space-y-2">
        <ServiceRow
          name="Orchestrator"
          text="Process lifecycle manager"
          port={ports.orchestrator}
          up={orchestratorUp}
        />
        <ServiceRow
          name="LLM Server"
          text={firstChatModel ? `Model: ${firstChatModel.name}` : "No models installed"}
          port={ports.llm}
          up={llmUp}
        />
        <ServiceRow name="ComfyUI" text="Image & video generation" port={ports.comfyui} up={comfyUp} />
        <GpuBox status={gpu} />
      </div>

      <h2 className="mt-8 mb-3 text-lg font-semibold text-white">Quick Actions</h2>
      <div className="grid grid-cols-3 gap-3">
        <QuickAction label="Chat" icon={MessageSquare} ready={llmUp} onOpen={() => navigate("/chat")} />
        <QuickAction label="Image Gen" icon={Image} ready={comfyUp} onOpen={() => navigate("/image")} />
        <QuickAction label="Video Gen" icon={Video} ready={comfyUp} onOpen={() => navigate("/video")} />
      </div>
    </section>
  );
}

const buttonBase =
  "flex w-full items-center justify-center gap-2 rounded-lg px-4 py-3 text-sm font-semibold text-white transition-colors disabled:cursor-not-allowed";
const green = `${buttonBase} bg-green-600 hover:bg-green-700 disabled:opacity-70 disabled:hover:bg-green-600`;
const red = `${buttonBase} bg-red-600 hover:bg-red-700 disabled:opacity-70 disabled:hover:bg-red-600`;

function MainButton(props: {
  runState: DashboardRunState;
  progress: string;
  allUp: boolean;
  onStart: () => void;
  onRestart: () => void;
  onStop: () => void;
}) {
  const { runState, progress, allUp } = props;
  const spinner = <LoaderCircle size={18} className="animate-spin" aria-hidden="true" />;
  if (runState === "stopping") {
    return (
      <button type="button" className={red} disabled data-testid="main-button">
        {spinner}
        {progress || "Stopping..."}
      </button>
    );
  }
  if (runState === "stopped") {
    return (
      <button type="button" className={green} onClick={props.onRestart} data-testid="main-button">
        <Play size={18} aria-hidden="true" />
        Start All Services
      </button>
    );
  }
  if (allUp && runState !== "starting") {
    return (
      <button type="button" className={red} onClick={props.onStop} data-testid="main-button">
        <Square size={18} aria-hidden="true" />
        Stop All Services
      </button>
    );
  }
  if (runState === "starting") {
    return (
      <button type="button" className={green} disabled data-testid="main-button">
        {spinner}
        {progress || "Starting..."}
      </button>
    );
  }
  return (
    <button type="button" className={green} onClick={props.onStart} data-testid="main-button">
      {runState === "done" ? <CircleCheck size={18} aria-hidden="true" /> : <Play size={18} aria-hidden="true" />}
      {runState === "done" ? "All services started" : "Start All Services"}
    </button>
  );
}

function ServiceRow({ name, text, port, up }: { name: string; text: string; port: number; up: boolean }) {
  return (
    <div
      className="flex items-center gap-3 rounded-lg border border-border bg-surface p-4"
      data-testid={`service-${name}`}
      data-up={up}
    >
      <span
        className={`h-2.5 w-2.5 rounded-full ${up ? "bg-green-500 shadow-[0_0_8px] shadow-green-500/60" : "bg-zinc-600"}`}
        aria-hidden="true"
      />
      <div className="flex-1">
        <p className="text-sm font-medium text-white">{name}</p>
        <p className="text-xs text-zinc-400">{up ? `Running on port ${port}` : text}</p>
      </div>
      {up ? (
        <CircleCheck size={20} className="text-green-500" aria-label="Running" />
      ) : (
        <CircleX size={20} className="text-zinc-600" aria-label="Not running" />
      )}
    </div>
  );
}

function QuickAction(props: { label: string; icon: LucideIcon; ready: boolean; onOpen: () => void }) {
  const Icon = props.icon;
  return (
    <button
      type="button"
      onClick={props.onOpen}
      className={`flex flex-col items-center gap-2 rounded-lg border border-border bg-surface p-4 transition-colors ${
        props.ready ? "hover:bg-surface-hover" : "cursor-default opacity-50"
      }`}
    >
      <Icon size={24} className="text-zinc-300" aria-hidden="true" />
      <span className="text-sm text-white">{props.label}</span>
      {props.ready && <span className="text-xs text-green-400">Ready</span>}
    </button>
  );
}
