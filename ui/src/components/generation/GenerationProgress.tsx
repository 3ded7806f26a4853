import { Cpu } from "lucide-react";
import { useEffect, useState } from "react";
import { progressPercent, remainingText } from "../../lib/generation";
import { useAppStore } from "../../stores/appStore";

/**
 * Whole seconds since `startedAt`, ticking once a second while a job runs;
 * 0 while none runs or no start is known, and back to 0 when the start moves.
 */
export function useElapsedSeconds(running: boolean, startedAt: number | null): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    setElapsed(0);
    if (!running || startedAt === null) return;
    const timer = setInterval(() => setElapsed(Math.max(0, Math.floor((Date.now() - startedAt) / 1000))), 1000);
    return () => clearInterval(timer);
  }, [running, startedAt]);
  return running ? elapsed : 0;
}

export interface GenerationProgressProps {
  running: boolean;
  totalSteps: number;
  currentStep: number | null;
  startedAt: number | null;
}

/** The progress bar of a running image or video job, with its time-remaining estimate. */
export function GenerationProgress({ running, totalSteps, currentStep, startedAt }: GenerationProgressProps) {
  const elapsed = useElapsedSeconds(running, startedAt);
  const gpuName = useAppStore((s) => s.capabilities?.gpu_name);
  if (!running) return null;
  const percent = progressPercent(currentStep, totalSteps);
  const c = currentStep ?? 0;
  return (
    <div className="w-full" data-testid="generation-progress">
      <div
        className="h-1.5 w-full overflow-hidden rounded-full bg-zinc-800"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <div className="h-full rounded-full bg-brand transition-all" style={{ width: `${Math.max(percent, 2)}%` }} />
      </div>
      <div className="mt-1.5 flex items-center justify-between text-xs text-zinc-400">
        <div className="flex items-center gap-3">
          <span data-testid="progress-percent">{percent > 0 ? `${Math.round(percent)}%` : "..."}</span>
          {totalSteps > 0 && (
            <span data-testid="progress-steps">
              Step {c} / {totalSteps}
            </span>
          )}
          {gpuName && (
            <span className="flex items-center gap-1">
              <Cpu size={12} aria-hidden="true" />
              {gpuName}
            </span>
          )}
        </div>
        <span data-testid="progress-estimate">{remainingText(currentStep, totalSteps, elapsed)}</span>
      </div>
    </div>
  );
}
