import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { ModelRecord } from "../../lib/types";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { renderWithQueries } from "../../test/render";
import { systemInfo } from "../../test/fixtures";
import { ModelsPage } from "./ModelsPage";

const chat = { name: "Llama", hf_repo_id: "org/llama", hf_filename: "llama.gguf", size_gb: 4.9, description: "chat" };
const image = { name: "SD", hf_repo_id: "org/sd", hf_filename: "sd.safetensors", size_gb: 4.3, description: "image" };

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function mount(records: ModelRecord[], handlers: Record<string, Handler> = {}) {
  let list = records;
  const fake = installFakeBridge({
    detect_hardware: () => systemInfo(),
    get_recommendations: () => ({ tier: "Basic", chat_model: chat, image_model: image, video_model: null }),
    scan_model_folders: () => [],
    list_models: () => list,
    ...handlers,
  });
  renderWithQueries(<ModelsPage />);
  return {
    fake,
    setList: (l: ModelRecord[]) => (list = l),
    listCalls: () => fake.names().filter((n) => n === "list_models").length,
  };
}

const downloadingRecord: ModelRecord = {
  id: "d1",
  name: "Llama",
  hf_repo_id: "org/llama",
  hf_filename: "llama.gguf",
  model_type: "llm",
  format: "gguf",
  size_bytes: null,
  local_path: null,
  status: "downloading",
  download_pct: 0,
  is_baseline: true,
};

it("installs with the section's type as a baseline and keeps Install disabled while that file downloads", async () => {
  const download = deferred<unknown>();
  const { fake, setList } = mount([], { download_model: () => download.promise });
  await advance(10);
  expect(screen.getByText("Basic tier")).toBeTruthy();
  expect(screen.queryByText("Video Generation")).toBeNull();
  const [chatInstall, imageInstall] = screen.getAllByRole("button", { name: "Install" });
  fireEvent.click(imageInstall);
  fireEvent.click(imageInstall);
  expect(fake.calls.filter((c) => c.cmd === "download_model").map((c) => c.args)).toEqual([
    {
      request: {
        name: "SD",
        hf_repo_id: "org/sd",
        hf_filename: "sd.safetensors",
        model_type: "image_gen",
        is_baseline: true,
      },
    },
  ]);
  expect((imageInstall as HTMLButtonElement).disabled).toBe(true);

  // A download of the chat file that the registry reports blocks its card too.
  setList([downloadingRecord]);
  await advance(5000);
  expect((chatInstall as HTMLButtonElement).disabled).toBe(true);
  expect(screen.getByTestId("download-percent").textContent).toBe("0.0%");
});

it("shows the events' progress, refetches on complete and lists the model as installed", async () => {
  const { fake, setList, listCalls } = mount([downloadingRecord]);
  await advance(10);
  await act(async () => fake.emit("download-progress", { model_id: "d1", progress: 0.427, status: "downloading" }));
  expect(screen.getByTestId("download-percent").textContent).toBe("42.7%");

  setList([
    {
      ...downloadingRecord,
      status: "available",
      size_bytes: 4_920_000_000,
      local_path: "C:\\m\\llama.gguf",
      download_pct: 1,
    },
  ]);
  const before = listCalls();
  await act(async () => fake.emit("download-progress", { model_id: "d1", progress: 1, status: "complete" }));
  await advance(10);
  expect(listCalls()).toBe(before + 1);
  expect(screen.queryByText("Downloading")).toBeNull();
  expect(screen.getByText("Installed (1)")).toBeTruthy();
  expect(screen.getByTestId("model-size").textContent).toBe("4.6 GB (GGUF)");
  expect(screen.getByText("Baseline")).toBeTruthy();
  // The chat card counts it as installed.
  expect(screen.getAllByRole("button", { name: "Install" })).toHaveLength(1);
});

it("a failed first load ends Loading with the empty state, and a failed detection stays on Detecting hardware", async () => {
  mount([], {
    list_models: () => Promise.reject("Failed to open registry"),
    detect_hardware: () => Promise.reject("no"),
  });
  await advance(10);
  expect(screen.getByText("Installed (0)")).toBeTruthy();
  expect(screen.getByText("No models installed yet. Use the recommendations above.")).toBeTruthy();
  expect(screen.getByText(/Detecting hardware\.\.\./)).toBeTruthy();
});

it("offers no card action until the list first answers, then Installed or Install by the list", async () => {
  const list = deferred<ModelRecord[]>();
  mount([], { list_models: () => list.promise });
  await advance(10);
  expect(screen.getByText("Basic tier")).toBeTruthy();
  expect(screen.queryAllByRole("button", { name: "Install" })).toEqual([]);
  expect(screen.queryByText("Installed", { exact: true })).toBeNull();
  expect(screen.getAllByRole("status", { name: "Checking installed models" })).toHaveLength(2);

  list.resolve([{ ...downloadingRecord, status: "available", local_path: "C:\\m\\llama.gguf", download_pct: 1 }]);
  await advance(10);
  expect(screen.queryAllByRole("status", { name: "Checking installed models" })).toEqual([]);
  expect(screen.getByTestId("recommendation-llama.gguf").textContent).toContain("Installed");
  expect(screen.getAllByRole("button", { name: "Install" })).toHaveLength(1);
});
