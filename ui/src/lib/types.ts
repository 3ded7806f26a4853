// The records that commands take and answer, as the backend writes them:
// snake_case fields, optional values as null.

export interface AppConfig {
  models_dir: string;
  outputs_dir: string;
  wsl_distro: string;
  orchestrator_port: number;
  llm_server_port: number;
  comfyui_port: number;
  first_run_complete: boolean;
  hf_token?: string | null;
}

// ---- hardware --------------------------------------------------------------

export interface GpuInfo {
  name: string;
  vram_total_mb: number;
  vram_free_mb: number;
  cuda_compute_major: number;
  cuda_compute_minor: number;
  driver_version: string;
}

export interface SystemInfo {
  gpus: GpuInfo[];
  total_ram_mb: number;
  available_ram_mb: number;
  cpu_name: string;
  cpu_cores: number;
}

export type HardwareTier = "Unsupported" | "Entry" | "Basic" | "Standard" | "Ultra";

export interface Capabilities {
  tier: HardwareTier;
  chat: boolean;
  image_gen: boolean;
  video_gen: boolean;
  min_vram_met: boolean;
  vram_gb: number;
  gpu_name: string;
}

export interface RecommendedModel {
  name: string;
  hf_repo_id: string;
  hf_filename: string | null;
  size_gb: number;
  description: string;
}

export interface Recommendations {
  tier: HardwareTier;
  capabilities: Capabilities;
  chat_model: RecommendedModel;
  image_model: RecommendedModel | null;
  video_model: RecommendedModel | null;
}

// ---- system scan and WSL ------------------------------------------------------

export interface WslScan {
  installed: boolean;
  ubuntu_registered: boolean;
  ubuntu_running: boolean;
  ubuntu_preexisted: boolean;
  details: string;
}

export interface DriverScan {
  found: boolean;
  version: string | null;
  compatible: boolean;
  details: string;
}

export type CudaScan = DriverScan;

export interface PythonScan {
  found_windows: boolean;
  found_wsl: boolean;
  version: string | null;
  path: string | null;
  details: string;
}

export interface ToolScan {
  found: boolean;
  version: string | null;
  path: string | null;
  details: string;
}

export interface ScanResult {
  wsl: WslScan;
  nvidia_driver: DriverScan;
  cuda: CudaScan;
  python: PythonScan;
  git: ToolScan;
  cmake: ToolScan;
}

export interface WslDistro {
  name: string;
  is_default: boolean;
  state: string;
}

export interface WslStatus {
  installed: boolean;
  version: string | null;
  distros: WslDistro[];
  gpu_accessible: boolean;
}

// ---- setup -------------------------------------------------------------------

export const STEP_IDS = [
  "enable_wsl",
  "system_packages",
  "gpu_verification",
  "cuda_toolkit",
  "llama_cpp",
  "comfy_ui",
  "orchestrator",
  "wsl_config",
] as const;
export type SetupStepId = (typeof STEP_IDS)[number];

export type StepStatus = "pending" | "running" | "completed" | "failed" | "skipped";

export interface StepState {
  status: StepStatus;
  error: string | null;
  started_at: string | null;
  completed_at: string | null;
  attempts: number;
}

export interface SetupUserConfig {
  models_dir: string | null;
  wsl_distro: string | null;
}

export interface SetupState {
  version: number;
  started_at: string | null;
  completed_at: string | null;
  steps: Partial<Record<SetupStepId, StepState>>;
  pending_reboot: boolean;
  user_config: SetupUserConfig;
}

export interface UninstallResult {
  wsl_cleaned: boolean;
  config_cleaned: boolean;
  models_deleted: boolean;
  errors: string[];
}

// ---- models --------------------------------------------------------------------

export type ModelType = "llm" | "image_gen" | "video_gen";
export type ModelFormat = "gguf" | "safetensors" | "diffusers";
export type ModelStatus = "available" | "downloading" | "error" | "deleted";

export interface ModelRecord {
  id: string;
  name: string;
  hf_repo_id: string | null;
  hf_filename: string | null;
  model_type: ModelType;
  format: ModelFormat | null;
  size_bytes: number | null;
  local_path: string | null;
  status: ModelStatus;
  download_pct: number;
  is_baseline: boolean;
}

export interface DownloadRequest {
  name: string;
  hf_repo_id: string;
  hf_filename: string;
  model_type: ModelType;
  is_baseline: boolean;
}

export interface HfModelSummary {
  id: string;
  author: string | null;
  downloads: number | null;
  likes: number | null;
  tags: string[];
  pipeline_tag: string | null;
  library_name: string | null;
}

export interface HfModelFile {
  filename: string;
  size: number | null;
}

export interface HfModelDetail extends Omit<HfModelSummary, "library_name"> {
  siblings: HfModelFile[];
  description: string | null;
}

export type CheckpointType = "flux" | "sdxl" | "sd15" | "unknown";

export interface LoraInfo {
  filename: string;
  architecture: CheckpointType;
  description: string;
}

// ---- backends and generation -------------------------------------------------------

export interface BackendInfo {
  name: string;
  running: boolean;
  pid: number | null;
  port: number;
  loaded_model: string | null;
}

export interface OrchestratorStatus {
  healthy: boolean;
  backends: BackendInfo[];
  gpu_name: string | null;
  gpu_memory_used_mb: number | null;
  gpu_memory_total_mb: number | null;
}

export interface ChatMessageParam {
  role: string;
  content: string;
}

export interface ChatParams {
  messages: ChatMessageParam[];
  model?: string | null;
  temperature?: number | null;
  max_tokens?: number | null;
  system_prompt?: string | null;
}

export interface LoraParam {
  filename: string;
  strength_model: number;
  strength_clip: number;
}

export interface ImageGenParams {
  prompt: string;
  negative_prompt: string;
  width: number;
  height: number;
  steps: number;
  cfg_scale: number;
  seed: number;
  model_type: string;
  checkpoint_override?: string | null;
  loras?: LoraParam[];
}

export interface GeneratedImage {
  filename: string;
  data_base64: string;
  width: number;
  height: number;
}

export interface ImageGenResult {
  prompt_id: string;
  images: GeneratedImage[];
}

export interface ImageModelDefaults {
  steps: number;
  cfg_scale: number;
  width: number;
  height: number;
}

export interface VideoGenParams {
  prompt: string;
  negative_prompt: string;
  width: number;
  height: number;
  num_frames: number;
  fps: number;
  steps: number;
  cfg_scale: number;
  seed: number;
  interpolation: number;
}

export interface GeneratedVideo {
  filename: string;
  data_base64: string;
}

export type OutputType = "image" | "video";
