// The Settings screen's rules, kept apart from its drawing.
import type { DownloadEvent, UpdateHandle } from "../../lib/framework";
import type { AppConfig, Capabilities, HardwareTier } from "../../lib/types";

/** What the screen shows until the configuration is read. */
export const CONFIG_FALLBACK: Pick<
  AppConfig,
  "models_dir" | "outputs_dir" | "wsl_distro" | "orchestrator_port" | "llm_server_port" | "comfyui_port"
> = {
  models_dir: "",
  outputs_dir: "",
  wsl_distro: "Ubuntu",
  orchestrator_port: 9470,
  llm_server_port: 9471,
  comfyui_port: 9472,
};

export type UpdateState = "idle" | "checking" | "available" | "up-to-date" | "downloading" | "ready" | "error";

export interface UpdateView {
  state: UpdateState;
  newVersion: string | null;
  handle: UpdateHandle | null;
  percent: number;
  error: string | null;
}

export const INITIAL_UPDATE: UpdateView = { state: "idle", newVersion: null, handle: null, percent: 0, error: null };

/** The bytes of a download under way, as its progress events tell them. */
export interface DownloadTally {
  total: number;
  received: number;
}

/**
 * One progress event of the download-and-install: the tally after it, and
 * the percent to show (unchanged while the length is unknown) or "finished".
 */
export function applyDownloadEvent(
  tally: DownloadTally,
  percent: number,
  e: DownloadEvent,
): { tally: DownloadTally; percent: number; finished: boolean } {
  switch (e.event) {
    case "Started": {
      const length = e.data?.contentLength;
      return { tally: typeof length === "number" ? { ...tally, total: length } : tally, percent, finished: false };
    }
    case "Progress": {
      const received = tally.received + e.data.chunkLength;
      return {
        tally: { ...tally, received },
        percent: tally.total > 0 ? Math.round((received / tally.total) * 100) : percent,
        finished: false,
      };
    }
    case "Finished":
      return { tally, percent, finished: true };
  }
}

/** The line under the version, by state; null where there is none. */
export function updateStatusLine(u: UpdateView): { text: string; tone: "green" | "brand" | "plain" | "red" } | null {
  switch (u.state) {
    case "up-to-date":
      return { text: "You're up to date", tone: "green" };
    case "available":
      return { text: `v${u.newVersion} is available`, tone: "brand" };
    case "downloading":
      return { text: `Downloading... ${u.percent}%`, tone: "plain" };
    case "ready":
      return { text: "Update installed \u2014 restart to apply", tone: "green" };
    case "error":
      return { text: u.error ?? "", tone: "red" };
    default:
      return null;
  }
}

export const vramLine = (c: Capabilities) => `${Math.round(c.vram_gb)} GB VRAM \u2014 ${c.tier} tier`;

/** Said when a re-scan finds another tier than the one known before it. */
export function tierChangeNotice(earlier: HardwareTier | null, found: HardwareTier): string | null {
  if (earlier === null || earlier === found) return null;
  return `Hardware change detected! Tier updated from ${earlier} to ${found}. Visit the Models page to see updated recommendations.`;
}

export type UninstallPhase = "idle" | "confirm" | "models" | "running" | "done";
