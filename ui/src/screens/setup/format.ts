// Small pure rules of the setup screens.
import type { SetupState } from "../../lib/types";

/** MiB of memory as GiB with one decimal: 32512 → "31.8 GB". */
export function formatRamGb(mb: number): string {
  return `${(mb / 1024).toFixed(1)} GB`;
}

/** The whole number before the first "."; "" counts as 0, text not starting with a digit as null. */
export function driverMajor(version: string): number | null {
  const head = version.split(".")[0];
  if (head === "") return 0;
  const m = /^\d+/.exec(head);
  return m ? Number(m[0]) : null;
}

export const RECOMMENDED_DRIVER_MAJOR = 570;

export function needsDriverWarning(version: string): boolean {
  const major = driverMajor(version);
  return major !== null && major > 0 && major < RECOMMENDED_DRIVER_MAJOR;
}

export const RESTART_ERROR_PATTERNS = [
  "WSL_E_DISTRO_NOT_FOUND",
  "distro not found",
  "The Windows Subsystem for Linux has not been enabled",
  "verification failed",
  "0x80370102",
  "0x8007019e",
  "0xc0000142",
] as const;

/** Whether the WSL or system-packages step failed in a way that a restart of Windows mends. */
export function needsRestart(state: SetupState | null): boolean {
  if (!state) return false;
  for (const id of ["enable_wsl", "system_packages"] as const) {
    const step = state.steps[id];
    if (step?.status !== "failed" || !step.error) continue;
    const error = step.error.toLowerCase();
    if (RESTART_ERROR_PATTERNS.some((p) => error.includes(p.toLowerCase()))) return true;
  }
  return false;
}

export const TOTAL_SETUP_ITEMS = 9;

/** Overall progress: the eight steps plus the baseline model. */
export function overallProgress(completed: number, baselineComplete: boolean): { done: number; percent: number } {
  const done = completed + (baselineComplete ? 1 : 0);
  return { done, percent: (done / TOTAL_SETUP_ITEMS) * 100 };
}
