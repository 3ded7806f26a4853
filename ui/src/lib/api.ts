// The command bindings: one wrapper per backend command, and the map of each
// command's argument and reply types that the wrappers are checked against.
// Top-level argument keys are camelCase; the records inside are snake_case.
import { invoke } from "./ipc";
import type {
  AppConfig,
  Capabilities,
  ChatParams,
  CheckpointType,
  DownloadRequest,
  GeneratedImage,
  GeneratedVideo,
  HfModelDetail,
  HfModelFile,
  HfModelSummary,
  ImageGenParams,
  ImageGenResult,
  ImageModelDefaults,
  LoraInfo,
  ModelRecord,
  ModelType,
  OrchestratorStatus,
  OutputType,
  Recommendations,
  ScanResult,
  SetupState,
  SetupStepId,
  SetupUserConfig,
  SystemInfo,
  UninstallResult,
  VideoGenParams,
  WslStatus,
} from "./types";

type None = Record<string, never>;

/** Every application command: its argument object and its reply. */
export interface CommandMap {
  detect_hardware: { args: None; reply: SystemInfo };
  get_recommendations: { args: { systemInfo: SystemInfo }; reply: Recommendations };
  get_capabilities: { args: { systemInfo: SystemInfo }; reply: Capabilities };
  check_wsl_status: { args: None; reply: WslStatus };
  restart_computer: { args: None; reply: null };
  check_resume_after_restart: { args: None; reply: boolean };
  has_setup_in_progress: { args: None; reply: boolean };
  reset_setup: { args: None; reply: null };
  scan_system: { args: None; reply: ScanResult };
  get_scan_result: { args: None; reply: ScanResult | null };
  open_directory: { args: { path: string }; reply: null };
  get_config: { args: None; reply: AppConfig };
  save_config: { args: { config: AppConfig }; reply: null };
  complete_setup: { args: { config: AppConfig }; reply: null };
  get_setup_state: { args: None; reply: SetupState };
  check_all_setup_steps: { args: None; reply: SetupState };
  run_setup_step: { args: { stepId: SetupStepId }; reply: SetupState };
  reset_setup_step: { args: { stepId: SetupStepId }; reply: SetupState };
  set_setup_user_config: { args: { userConfig: SetupUserConfig }; reply: null };
  start_orchestrator: { args: None; reply: string };
  get_orchestrator_status: { args: None; reply: OrchestratorStatus };
  start_llm_server: { args: { modelPath: string; contextSize?: number }; reply: string };
  stop_llm_server: { args: None; reply: null };
  check_llm_health: { args: None; reply: boolean };
  send_chat_message: { args: { params: ChatParams }; reply: null };
  list_models: { args: None; reply: ModelRecord[] };
  download_model: { args: { request: DownloadRequest }; reply: ModelRecord };
  delete_model: { args: { modelId: string }; reply: null };
  cancel_download: { args: { modelId: string }; reply: null };
  scan_model_folders: { args: None; reply: ModelRecord[] };
  import_model: { args: { filePath: string; modelType: ModelType }; reply: ModelRecord };
  get_model_wsl_path: { args: { modelId: string }; reply: string };
  search_hf_models: { args: { query: string; modelType?: string; limit?: number }; reply: HfModelSummary[] };
  get_hf_model_detail: { args: { modelId: string }; reply: HfModelDetail };
  list_hf_model_files: { args: { modelId: string; extension?: string }; reply: HfModelFile[] };
  check_comfyui_health: { args: None; reply: boolean };
  start_comfyui: { args: None; reply: string };
  generate_image: { args: { params: ImageGenParams }; reply: ImageGenResult };
  get_image_model_defaults: { args: { modelType: string }; reply: ImageModelDefaults };
  clear_comfyui_queue: { args: None; reply: null };
  stop_comfyui: { args: None; reply: null };
  sync_comfyui_outputs: { args: None; reply: GeneratedImage[] };
  delete_output: { args: { filename: string; outputType: OutputType }; reply: null };
  list_lora_files: { args: None; reply: string[] };
  detect_checkpoint_type: { args: { filename: string }; reply: CheckpointType };
  detect_lora_type: { args: { filename: string }; reply: LoraInfo };
  generate_video: { args: { params: VideoGenParams }; reply: GeneratedVideo };
  uninstall_tolvanger: { args: { deleteModels: boolean }; reply: UninstallResult };
  get_models_size: { args: None; reply: number };
}

export type CommandName = keyof CommandMap;

function call<C extends CommandName>(cmd: C, args: CommandMap[C]["args"]): Promise<CommandMap[C]["reply"]> {
  return invoke<CommandMap[C]["reply"]>(cmd, args);
}

/** Drops the keys whose value was left out, so the command applies its own default. */
function present<T extends object>(args: T): T {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined)) as T;
}

const none: None = {};

export const api = {
  detectHardware: () => call("detect_hardware", none),
  getRecommendations: (systemInfo: SystemInfo) => call("get_recommendations", { systemInfo }),
  getCapabilities: (systemInfo: SystemInfo) => call("get_capabilities", { systemInfo }),
  checkWslStatus: () => call("check_wsl_status", none),
  restartComputer: () => call("restart_computer", none),
  checkResumeAfterRestart: () => call("check_resume_after_restart", none),
  hasSetupInProgress: () => call("has_setup_in_progress", none),
  resetSetup: () => call("reset_setup", none),
  scanSystem: () => call("scan_system", none),
  getScanResult: () => call("get_scan_result", none),
  openDirectory: (path: string) => call("open_directory", { path }),
  getConfig: () => call("get_config", none),
  saveConfig: (config: AppConfig) => call("save_config", { config }),
  completeSetup: (config: AppConfig) => call("complete_setup", { config }),
  getSetupState: () => call("get_setup_state", none),
  checkAllSetupSteps: () => call("check_all_setup_steps", none),
  runSetupStep: (stepId: SetupStepId) => call("run_setup_step", { stepId }),
  resetSetupStep: (stepId: SetupStepId) => call("reset_setup_step", { stepId }),
  setSetupUserConfig: (userConfig: SetupUserConfig) => call("set_setup_user_config", { userConfig }),
  startOrchestrator: () => call("start_orchestrator", none),
  getOrchestratorStatus: () => call("get_orchestrator_status", none),
  startLlmServer: (modelPath: string, contextSize?: number) =>
    call("start_llm_server", present({ modelPath, contextSize })),
  stopLlmServer: () => call("stop_llm_server", none),
  checkLlmHealth: () => call("check_llm_health", none),
  sendChatMessage: (params: ChatParams) => call("send_chat_message", { params }),
  listModels: () => call("list_models", none),
  downloadModel: (request: DownloadRequest) => call("download_model", { request }),
  deleteModel: (modelId: string) => call("delete_model", { modelId }),
  cancelDownload: (modelId: string) => call("cancel_download", { modelId }),
  scanModelFolders: () => call("scan_model_folders", none),
  importModel: (filePath: string, modelType: ModelType) => call("import_model", { filePath, modelType }),
  getModelWslPath: (modelId: string) => call("get_model_wsl_path", { modelId }),
  searchHfModels: (query: string, modelType?: string, limit?: number) =>
    call("search_hf_models", present({ query, modelType, limit })),
  getHfModelDetail: (modelId: string) => call("get_hf_model_detail", { modelId }),
  listHfModelFiles: (modelId: string, extension?: string) =>
    call("list_hf_model_files", present({ modelId, extension })),
  checkComfyuiHealth: () => call("check_comfyui_health", none),
  startComfyui: () => call("start_comfyui", none),
  generateImage: (params: ImageGenParams) => call("generate_image", { params }),
  getImageModelDefaults: (modelType: string) => call("get_image_model_defaults", { modelType }),
  clearComfyuiQueue: () => call("clear_comfyui_queue", none),
  stopComfyui: () => call("stop_comfyui", none),
  syncComfyuiOutputs: () => call("sync_comfyui_outputs", none),
  deleteOutput: (filename: string, outputType: OutputType) => call("delete_output", { filename, outputType }),
  listLoraFiles: () => call("list_lora_files", none),
  detectCheckpointType: (filename: string) => call("detect_checkpoint_type", { filename }),
  detectLoraType: (filename: string) => call("detect_lora_type", { filename }),
  generateVideo: (params: VideoGenParams) => call("generate_video", { params }),
  uninstallTolvanger: (deleteModels: boolean) => call("uninstall_tolvanger", { deleteModels }),
  getModelsSize: () => call("get_models_size", none),
} as const;

export type Api = typeof api;
