// The backend's events, by the names the native side emits them under (its
// event-name constants list the same names; a test compares the two lists).
import type { SetupStepId, StepStatus } from "./types";

export const EVENT_NAMES = [
  "setup-step-status",
  "setup-step-output",
  "download-progress",
  "chat-stream",
  "imagegen-progress",
  "videogen-progress",
] as const;
export type EventName = (typeof EVENT_NAMES)[number];

export interface SetupStepStatusPayload {
  step_id: SetupStepId;
  status: StepStatus;
  error: string | null;
}

export interface SetupStepOutputPayload {
  step_id: SetupStepId;
  line: string;
  is_error: boolean;
}

export interface DownloadProgressPayload {
  model_id: string;
  progress: number;
  status: "downloading" | "complete" | "error" | "cancelled";
}

export interface ChatStreamPayload {
  delta: string;
  done: boolean;
}

export interface ImagegenProgressPayload {
  status: string;
  prompt_id: string | null;
  message: string | null;
  current_step: number | null;
  total_steps: number | null;
}

export interface VideogenProgressPayload {
  status: string;
  message?: string | null;
  current_step: number | null;
  total_steps: number | null;
}

export interface EventPayloads {
  "setup-step-status": SetupStepStatusPayload;
  "setup-step-output": SetupStepOutputPayload;
  "download-progress": DownloadProgressPayload;
  "chat-stream": ChatStreamPayload;
  "imagegen-progress": ImagegenProgressPayload;
  "videogen-progress": VideogenProgressPayload;
}
