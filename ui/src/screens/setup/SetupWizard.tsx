import { useQuery } from "@tanstack/react-query";
import {
  ChevronLeft,
  ChevronRight,
  CircleCheck,
  CircleX,
  Cpu,
  ExternalLink,
  FolderOpen,
  LoaderCircle,
  Swords,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { FullWindowSpinner } from "../../components/Spinner";
import { api } from "../../lib/api";
import { openDialog, openUrl } from "../../lib/framework";
import { errorText } from "../../lib/ipc";
import { queryKeys } from "../../lib/queryClient";
import type { Capabilities, GpuInfo, SystemInfo } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { formatRamGb, needsDriverWarning } from "./format";
import { InstallationPage } from "./InstallationPage";
import { NVIDIA_DRIVER_URL, PRODUCT_SITE_URL } from "./links";

export const WIZARD_PAGES = ["welcome", "hardware", "storage"] as const;
export type WizardPage = (typeof WIZARD_PAGES)[number];
type Phase = "loading" | "install" | "config";

export const LOADING_DECISION_MS = 2000;

function useHardware() {
  return useQuery({ queryKey: queryKeys.hardware, queryFn: api.detectHardware });
}

/**
 * Whether an installation is under way: a setup in progress, or every step
 * done while the first run is not complete yet (the wizard shows only then),
 * which leaves the baseline download or the completion to the installation
 * page. A page reloaded during the baseline download comes back to it.
 */
async function installationUnderWay(): Promise<boolean> {
  if (await api.hasSetupInProgress()) return true;
  return (await api.getSetupState()).completed_at !== null;
}

/**
 * The first decision wins: a 2 s timer against the resume and in-progress
 * checks. A resume is the exception: its answer uses up the stored resume
 * value, so when it answers true after the timer it still opens the
 * installation page, as long as `moved` says the user has not moved on from
 * the welcome page.
 */
function useLoadingDecision(moved: RefObject<boolean>): [Phase, (p: Phase) => void] {
  const [phase, setPhase] = useState<Phase>("loading");
  useEffect(() => {
    let decided = false;
    let mounted = true;
    const decide = (p: Phase) => {
      if (decided) return;
      decided = true;
      setPhase(p);
    };
    const timer = setTimeout(() => decide("config"), LOADING_DECISION_MS);
    void (async () => {
      try {
        if (await api.checkResumeAfterRestart()) {
          if (!decided) decide("install");
          else if (mounted && !moved.current) setPhase("install");
          return;
        }
        decide((await installationUnderWay()) ? "install" : "config");
      } catch {
        decide("config");
      }
    })();
    return () => {
      decided = true;
      mounted = false;
      clearTimeout(timer);
    };
    // A ref made with useRef stays the same object: the decision is taken once.
  }, [moved]);
  return [phase, setPhase];
}

export function SetupWizard() {
  const [page, setPage] = useState<WizardPage>("welcome");
  // Set once the user leaves the welcome page: from then on a late resume
  // no longer takes the wizard away from what the user is doing.
  const moved = useRef(false);
  const [phase, setPhase] = useLoadingDecision(moved);
  const [modelsDir, setModelsDir] = useState("");
  const hardware = useHardware();
  const hasGpu = (hardware.data?.gpus.length ?? 0) > 0;
  const setSetupComplete = useAppStore((s) => s.setSetupComplete);
  const setNotice = useAppStore((s) => s.setNotice);
  const index = WIZARD_PAGES.indexOf(page);
  const goTo = (i: number) => {
    moved.current = true;
    setPage(WIZARD_PAGES[Math.min(WIZARD_PAGES.length - 1, Math.max(0, i))]);
  };

  const onComplete = useCallback(async () => {
    try {
      await api.completeSetup(await api.getConfig());
    } catch (error) {
      console.error("Failed to complete setup:", error);
      // The first run is not stored, so the next start shows the wizard again.
      setNotice(`Failed to complete setup: ${errorText(error)}`);
    }
    setSetupComplete(true);
  }, [setSetupComplete, setNotice]);

  const begin = async () => {
    try {
      const config = await api.getConfig();
      if (modelsDir) config.models_dir = modelsDir;
      await api.saveConfig(config);
      await api.setSetupUserConfig({ models_dir: modelsDir || null, wsl_distro: "Ubuntu" });
    } catch (error) {
      console.error("Failed to save config:", error);
    }
    setPhase("install");
  };

  if (phase === "loading") return <FullWindowSpinner />;
  if (phase === "install") {
    return (
      <CentredPanel>
        <InstallationPage onComplete={onComplete} />
      </CentredPanel>
    );
  }

  return (
    <CentredPanel>
      <div
        className="mx-auto w-full max-w-2xl rounded-xl border border-border bg-surface p-8"
        data-testid="wizard-card"
      >
        <div className="mb-8 flex justify-center gap-2" aria-hidden="true" data-testid="page-indicator">
          {WIZARD_PAGES.map((p, i) => (
            <div key={p} className={`h-2 w-8 rounded-full ${i <= index ? "bg-brand" : "bg-zinc-700"}`} />
          ))}
        </div>
        <div className="min-h-[280px]">
          {page === "welcome" && <WelcomePage />}
          {page === "hardware" && <HardwarePage />}
          {page === "storage" && <StoragePage modelsDir={modelsDir} setModelsDir={setModelsDir} hasGpu={hasGpu} />}
        </div>
        <div className="mt-8 flex items-center justify-between">
          <button
            type="button"
            onClick={() => goTo(index - 1)}
            className={`flex items-center gap-1 text-sm text-zinc-400 hover:text-white ${index === 0 ? "invisible" : ""}`}
          >
            <ChevronLeft size={16} aria-hidden="true" />
            Back
          </button>
          {page !== "storage" ? (
            <button
              type="button"
              onClick={() => goTo(index + 1)}
              className="flex items-center gap-1 rounded-lg bg-brand px-4 py-2 text-sm font-medium text-white hover:bg-brand-dark"
            >
              Next
              <ChevronRight size={16} aria-hidden="true" />
            </button>
          ) : (
            <button
              type="button"
              disabled={!hasGpu}
              onClick={() => void begin()}
              className={
                hasGpu
                  ? "flex items-center gap-2 rounded-lg bg-brand px-4 py-2 text-sm font-medium text-white hover:bg-brand-dark"
                  : "flex cursor-not-allowed items-center gap-2 rounded-lg bg-zinc-700 px-4 py-2 text-sm font-medium text-zinc-400 opacity-50"
              }
            >
              Begin Installation
              <Swords size={16} aria-hidden="true" />
            </button>
          )}
        </div>
      </div>
    </CentredPanel>
  );
}

/**
 * A full-window panel that centres its content and scrolls when the content
 * is taller than the window. The content is centred by its auto margins, not
 * by aligning it to the middle: aligned content that is taller than the
 * window would stick out above the top, where no scrolling reaches.
 */
function CentredPanel({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-screen w-screen overflow-y-auto bg-zinc-950 p-4">
      <div className="m-auto w-full">{children}</div>
    </div>
  );
}

function WelcomePage() {
  return (
    <div className="flex flex-col items-center gap-4 text-center">
      <Swords size={64} className="text-brand" aria-hidden="true" />
      <h1 className="text-3xl font-bold text-white">Welcome to Tolvanger</h1>
      <p className="text-lg text-zinc-300">Local AI made simple.</p>
      <p className="text-sm text-zinc-500">
        We&apos;ll detect your hardware, then automatically install and configure everything needed to run AI models
        locally — WSL2, CUDA, inference engines, and baseline models.
      </p>
    </div>
  );
}

function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex justify-between text-sm">
      <span className="text-zinc-400">{label}</span>
      <span className="text-white">{value}</span>
    </div>
  );
}

function GpuCard({ gpu }: { gpu: GpuInfo }) {
  return (
    <>
      <div className="rounded-lg border border-border p-3">
        <div className="flex items-center gap-2 text-sm text-white">
          <CircleCheck size={16} className="text-green-500" aria-hidden="true" />
          {gpu.name}
        </div>
        <div className="mt-1 text-xs text-zinc-400">
          {Math.round(gpu.vram_total_mb / 1024)} GB VRAM | CUDA {gpu.cuda_compute_major}.{gpu.cuda_compute_minor} |
          Driver {gpu.driver_version}
        </div>
      </div>
      {needsDriverWarning(gpu.driver_version) && (
        <div className="rounded-lg bg-yellow-500/10 p-3 text-xs text-yellow-400" role="alert">
          <div className="flex items-center gap-2">
            <CircleX size={14} aria-hidden="true" />
            Driver version {gpu.driver_version} detected. Tolvanger recommends driver 570 or newer for best
            compatibility.
          </div>
          <button
            type="button"
            className="mt-1 text-brand hover:text-brand-light"
            onClick={() => void openUrl(NVIDIA_DRIVER_URL)}
          >
            {NVIDIA_DRIVER_URL}
          </button>
        </div>
      )}
    </>
  );
}

function Badge({ label, on }: { label: string; on: boolean }) {
  return (
    <span
      data-on={on}
      className={`flex items-center gap-1 rounded-full px-3 py-1 text-xs ${
        on ? "bg-green-500/10 text-green-400" : "bg-zinc-800 text-zinc-500"
      }`}
    >
      {on ? <CircleCheck size={12} aria-hidden="true" /> : <CircleX size={12} aria-hidden="true" />}
      {label}
    </span>
  );
}

function CapabilityBox({ caps }: { caps: Capabilities }) {
  return (
    <div className="rounded-lg border border-border p-3">
      <div className="mb-2 text-sm text-zinc-300">Your system supports:</div>
      <div className="flex gap-2">
        <Badge label="Chat" on={caps.chat} />
        <Badge label="Image Gen" on={caps.image_gen} />
        <Badge label="Video Gen" on={caps.video_gen} />
      </div>
      {!caps.min_vram_met && (
        <p className="mt-2 text-xs text-yellow-400">
          No compatible GPU detected. Tolvanger requires an NVIDIA RTX 3060 or newer with at least 8 GB VRAM.
        </p>
      )}
      {caps.min_vram_met && !caps.image_gen && (
        <p className="mt-2 text-xs text-zinc-400">
          Image and video generation require 10+ GB VRAM. You can still use Tolvanger for chat.
        </p>
      )}
      {caps.image_gen && !caps.video_gen && (
        <p className="mt-2 text-xs text-zinc-400">
          Video generation requires 16+ GB VRAM. Chat and image generation are fully supported.
        </p>
      )}
    </div>
  );
}

function HardwareDetails({ info }: { info: SystemInfo }) {
  const caps = useQuery({
    queryKey: queryKeys.capabilities(info),
    queryFn: () => api.getCapabilities(info),
  });
  return (
    <div className="flex flex-col gap-3">
      <InfoRow label="CPU" value={`${info.cpu_name} (${info.cpu_cores} cores)`} />
      <InfoRow label="RAM" value={formatRamGb(info.total_ram_mb)} />
      {info.gpus.map((gpu, i) => (
        <GpuCard key={i} gpu={gpu} />
      ))}
      {info.gpus.length === 0 && (
        <div className="flex items-center gap-2 text-sm text-yellow-400">
          <CircleX size={16} aria-hidden="true" />
          No NVIDIA GPU detected. Tolvanger requires a GPU with at least 8GB VRAM (RTX 3060 or newer).
        </div>
      )}
      {caps.data && <CapabilityBox caps={caps.data} />}
    </div>
  );
}

function PageHeading({ icon: Icon, title }: { icon: LucideIcon; title: string }) {
  return (
    <h2 className="flex items-center gap-2 text-xl font-semibold text-white">
      <Icon size={24} className="text-brand" aria-hidden="true" />
      {title}
    </h2>
  );
}

function HardwarePage() {
  const hardware = useHardware();
  return (
    <div className="flex flex-col gap-4">
      <PageHeading icon={Cpu} title="Hardware Detection" />
      {hardware.isPending && (
        <div className="flex items-center gap-2 text-sm text-zinc-400">
          <LoaderCircle size={16} className="animate-spin" aria-hidden="true" /> Scanning your system...
        </div>
      )}
      {hardware.isError && (
        <div className="rounded-lg bg-red-500/10 p-3 text-sm text-red-400">
          <div className="font-medium">Detection failed</div>
          <div className="text-xs">{errorText(hardware.error)}</div>
        </div>
      )}
      {hardware.data && <HardwareDetails info={hardware.data} />}
    </div>
  );
}

function StoragePage({
  modelsDir,
  setModelsDir,
  hasGpu,
}: {
  modelsDir: string;
  setModelsDir: (v: string) => void;
  hasGpu: boolean;
}) {
  const config = useQuery({ queryKey: queryKeys.config, queryFn: api.getConfig });
  const configured = config.data?.models_dir;
  const browse = async () => {
    try {
      const chosen = await openDialog({ directory: true, title: "Choose model storage folder" });
      if (chosen) setModelsDir(chosen);
    } catch (error) {
      console.error("Failed to open folder dialog:", error);
    }
  };
  return (
    <div className="flex flex-col gap-4">
      <PageHeading icon={FolderOpen} title="Model Storage" />
      <p className="text-sm text-zinc-400">
        Choose where AI models will be stored. Models can be large (2-30 GB each), so pick a drive with plenty of free
        space.
      </p>
      <div className="flex gap-2">
        <input
          type="text"
          aria-label="Model storage folder"
          value={modelsDir || configured || ""}
          placeholder={configured || "tolvanger\\models"}
          onChange={(e) => setModelsDir(e.target.value)}
          className="flex-1 rounded-lg border border-border bg-zinc-950 px-3 py-2 text-sm text-white focus:border-brand focus:outline-none"
        />
        <button
          type="button"
          onClick={() => void browse()}
          className="flex items-center gap-1 rounded-lg border border-border px-3 py-2 text-sm text-zinc-300 hover:bg-surface-hover"
        >
          <FolderOpen size={16} aria-hidden="true" />
          Browse
        </button>
      </div>
      {hasGpu ? (
        <div className="text-sm text-zinc-400">
          <p>
            After clicking <span className="font-medium text-white">Begin Installation</span>, Tolvanger will
            automatically:
          </p>
          <ol className="mt-2 flex flex-col gap-1">
            <li>1. Enable WSL2 and install Ubuntu</li>
            <li>2. Install CUDA toolkit and GPU drivers</li>
            <li>3. Build llama.cpp (chat AI engine)</li>
            <li>4. Install ComfyUI (image/video AI engine)</li>
            <li>5. Configure everything to work together</li>
          </ol>
        </div>
      ) : (
        <div className="rounded-lg bg-yellow-500/10 p-3 text-sm text-yellow-400">
          <p>A supported NVIDIA GPU (RTX 3060 or newer with 8 GB+ VRAM) is required to install Tolvanger.</p>
          <button
            type="button"
            onClick={() => void openUrl(PRODUCT_SITE_URL)}
            className="mt-2 flex items-center gap-1 text-xs text-brand hover:text-brand-light"
          >
            Learn about supported hardware <ExternalLink size={12} aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}
