// The default system prompt: who the assistant is and the machine it runs on.
import type { SystemInfo } from "../../lib/types";

const RAM_STEPS = [8, 16, 32, 64, 96, 128, 256, 512];

/** The usual size of a memory fitting `gib` GiB: the first step not below it, else the next whole number. */
export function ramStep(gib: number): number {
  return RAM_STEPS.find((s) => s >= gib) ?? Math.ceil(gib);
}

/** The prompt's sentences; without hardware data the two about the machine are left out. */
export function buildSystemPrompt(info: SystemInfo | null): string {
  const sentences = [
    "You are Tolvanger, a local AI assistant running entirely on the user's machine.",
    "All processing happens locally — no data leaves this computer.",
  ];
  if (info) {
    const gpu = info.gpus[0];
    if (gpu) {
      const vram = Math.round(gpu.vram_total_mb / 1024);
      sentences.push(
        `You are running on an ${gpu.name} with ${vram} GB VRAM (CUDA ${gpu.cuda_compute_major}.${gpu.cuda_compute_minor}).`,
      );
    }
    sentences.push(
      `The system has ${info.cpu_name} (${info.cpu_cores} cores) with ${ramStep(info.total_ram_mb / 1024)} GB RAM.`,
    );
  }
  sentences.push("You are powered by llama.cpp for inference. Be helpful, concise, and accurate.");
  return sentences.join(" ");
}
