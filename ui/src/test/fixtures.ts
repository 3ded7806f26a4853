import {
  STEP_IDS,
  type AppConfig,
  type Capabilities,
  type ModelRecord,
  type SetupState,
  type StepStatus,
  type SystemInfo,
} from "../lib/types";

export const config = (over: Partial<AppConfig> = {}): AppConfig => ({
  models_dir: "C:\\Users\\a\\AppData\\Roaming\\tolvanger\\models",
  outputs_dir: "C:\\Users\\a\\AppData\\Roaming\\tolvanger\\outputs",
  wsl_distro: "Ubuntu",
  orchestrator_port: 9470,
  llm_server_port: 9471,
  comfyui_port: 9472,
  first_run_complete: false,
  ...over,
});

export const gpu = (driver = "572.16") => ({
  name: "NVIDIA GeForce RTX 4090",
  vram_total_mb: 24564,
  vram_free_mb: 20000,
  cuda_compute_major: 8,
  cuda_compute_minor: 9,
  driver_version: driver,
});

export const systemInfo = (gpus = [gpu()]): SystemInfo => ({
  gpus,
  total_ram_mb: 32512,
  available_ram_mb: 20000,
  cpu_name: "AMD Ryzen 9 7950X",
  cpu_cores: 16,
});

export const noGpuCaps: Capabilities = {
  tier: "Unsupported",
  chat: false,
  image_gen: false,
  video_gen: false,
  min_vram_met: false,
  vram_gb: 0,
  gpu_name: "No GPU detected",
};

export function setupState(
  statuses: Partial<Record<string, StepStatus>> = {},
  over: Partial<SetupState> = {},
): SetupState {
  const steps = Object.fromEntries(
    STEP_IDS.map((id) => [
      id,
      { status: statuses[id] ?? "pending", error: null, started_at: null, completed_at: null, attempts: 0 },
    ]),
  );
  return {
    version: 1,
    started_at: null,
    completed_at: null,
    steps,
    pending_reboot: false,
    user_config: { models_dir: null, wsl_distro: "Ubuntu" },
    ...over,
  };
}

/** An installed chat model. */
export const model = (over: Partial<ModelRecord> = {}): ModelRecord => ({
  id: "7f1c2a34-5b6d-4e8f-9a0b-1c2d3e4f5a6b",
  name: "Qwen3 8B",
  hf_repo_id: "Qwen/Qwen3-8B-GGUF",
  hf_filename: "Qwen3-8B-Q4_K_M.gguf",
  model_type: "llm",
  format: "gguf",
  size_bytes: 5,
  local_path: "C:\\models\\llm\\Qwen3-8B-Q4_K_M.gguf",
  status: "available",
  download_pct: 1,
  is_baseline: true,
  ...over,
});
