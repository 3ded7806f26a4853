// The one application-wide store: whether the first run is complete and what
// the hardware allows. Kept in memory only.
import { create } from "zustand";
import { api } from "../lib/api";
import type { Capabilities } from "../lib/types";

/** Used when the hardware cannot be read: every screen stays enabled. */
export const DEFAULT_CAPABILITIES: Capabilities = {
  tier: "Basic",
  chat: true,
  image_gen: true,
  video_gen: true,
  min_vram_met: true,
  vram_gb: 0,
  gpu_name: "Unknown",
};

export interface AppState {
  setupComplete: boolean;
  initialized: boolean;
  capabilities: Capabilities | null;
  /** An error that the main layout shows once it is up (completing setup failed). */
  notice: string | null;
  setNotice: (notice: string | null) => void;
  setSetupComplete: (done: boolean) => void;
  setCapabilities: (capabilities: Capabilities) => void;
  initialize: () => Promise<void>;
}

export const useAppStore = create<AppState>()((set) => ({
  setupComplete: false,
  initialized: false,
  capabilities: null,
  notice: null,
  setNotice: (notice) => set({ notice }),
  setSetupComplete: (done) => set({ setupComplete: done }),
  setCapabilities: (capabilities) => set({ capabilities }),
  initialize: async () => {
    // The hardware reading does not depend on the configuration (whose load
    // waits for wsl.exe), so both are asked at once: start-up waits for the
    // slower of the two, not for their sum.
    const loading = api.getConfig();
    const hardware = api.detectHardware().then((info) => api.getCapabilities(info));
    // Read below, or left unread when the configuration fails.
    hardware.catch(() => {});
    let config;
    try {
      config = await loading;
    } catch {
      // Unreadable configuration: treated as a first run, nothing gated.
      set({ initialized: true });
      return;
    }
    let capabilities = DEFAULT_CAPABILITIES;
    try {
      capabilities = await hardware;
    } catch {
      // Silently keep the defaults.
    }
    set({ setupComplete: config.first_run_complete, capabilities, initialized: true });
  },
}));

export const appStore = useAppStore;
