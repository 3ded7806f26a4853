// The framework's own operations, reached through the same bridge under their
// plugin command names; the window's permission grant decides which may run.
import { channel, invoke } from "./ipc";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The native file dialog; resolves with the chosen path, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { options });
}

/** Opens a link in the system's default handler. */
export function openUrl(path: string): Promise<void> {
  return invoke<void>("plugin:shell|open", { path });
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

/** Asks the release server for a newer version; null when there is none. */
export function checkForUpdate(): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>("plugin:updater|check");
}

/** Downloads and installs a found update, reporting progress through a channel. */
export async function downloadAndInstall(update: UpdateHandle, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const ch = channel<DownloadEvent>(onEvent);
  try {
    await invoke<void>("plugin:updater|download_and_install", { rid: update.rid, onEvent: ch.id });
  } finally {
    ch.close();
  }
}
