// The page's one query cache and the keys that screens share through it.
import { QueryClient } from "@tanstack/react-query";
import type { SystemInfo } from "./types";

export function makeQueryClient(): QueryClient {
  return new QueryClient({ defaultOptions: { queries: { retry: 1, staleTime: 30_000 } } });
}

export const queryClient = makeQueryClient();

export const queryKeys = {
  config: ["config"] as const,
  hardware: ["hardware"] as const,
  capabilities: (systemInfo: SystemInfo | undefined) => ["capabilities", systemInfo] as const,
  recommendations: (systemInfo: SystemInfo | undefined) => ["recommendations", systemInfo] as const,
  models: ["models"] as const,
  orchestratorStatus: ["orchestrator-status"] as const,
  llmHealth: ["llm-health"] as const,
  comfyuiHealth: ["comfyui-health"] as const,
};
