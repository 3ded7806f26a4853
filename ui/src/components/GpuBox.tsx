import { Cpu } from "lucide-react";
import type { OrchestratorStatus } from "../lib/types";

/** The GPU that the orchestrator reports and its memory in use; nothing without a GPU name. */
export function GpuBox({ status }: { status: OrchestratorStatus | undefined }) {
  if (!status?.gpu_name) return null;
  return (
    <div className="flex items-center gap-3 rounded-lg border border-border bg-surface p-3" data-testid="gpu-box">
      <Cpu size={18} className="text-zinc-400" aria-hidden="true" />
      <div>
        <div className="text-sm text-white">{status.gpu_name}</div>
        <div className="text-xs text-zinc-400">
          {status.gpu_memory_used_mb ?? 0} / {status.gpu_memory_total_mb ?? 0} MB VRAM used
        </div>
      </div>
    </div>
  );
}
