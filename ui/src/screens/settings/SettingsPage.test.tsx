import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { useAppStore } from "../../stores/appStore";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { renderWithQueries } from "../../test/render";
import { config, noGpuCaps } from "../../test/fixtures";
import { SettingsPage } from "./SettingsPage";

const initial = useAppStore.getState();
const STATUS = ["get_orchestrator_status", "check_llm_health", "check_comfyui_health", "get_config"];

beforeEach(() => {
  vi.useFakeTimers();
  useAppStore.setState(initial, true);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
  vi.restoreAllMocks();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({
    "plugin:app|version": () => "0.2.2",
    get_orchestrator_status: () => ({
      healthy: true,
      backends: [],
      gpu_name: "RTX 4090",
      gpu_memory_used_mb: 512,
      gpu_memory_total_mb: 24564,
    }),
    check_llm_health: () => true,
    check_comfyui_health: () => false,
    ...handlers,
  });
  renderWithQueries(<SettingsPage />);
  return fake;
}

const fieldValue = (name: string) => (screen.getByRole("textbox", { name }) as HTMLInputElement).value;

it("shows the default ports and distribution with disabled open buttons until the configuration answers", async () => {
  const cfg = deferred<unknown>();
  mount({ get_config: () => cfg.promise });
  await advance(10);
  expect(["Orchestrator", "LLM Server", "ComfyUI", "Distribution"].map(fieldValue)).toEqual([
    "9470",
    "9471",
    "9472",
    "Ubuntu",
  ]);
  for (const b of screen.getAllByTitle("Directory not created yet"))
    expect((b as HTMLButtonElement).disabled).toBe(true);
  expect(screen.getByText("Tolvanger v0.2.2")).toBeTruthy();

  await act(async () =>
    cfg.resolve(config({ orchestrator_port: 9570, llm_server_port: 9571, comfyui_port: 9572, wsl_distro: "Debian" })),
  );
  await advance(10);
  expect(["Orchestrator", "LLM Server", "ComfyUI", "Distribution"].map(fieldValue)).toEqual([
    "9570",
    "9571",
    "9572",
    "Debian",
  ]);
  expect(screen.getAllByTitle("Open in Explorer")).toHaveLength(2);
  expect(screen.getByText("Running on port 9570")).toBeTruthy();
  expect(screen.getByText("512 / 24564 MB VRAM used")).toBeTruthy();
});

it("shows a failed status call as a stopped orchestrator with Start, and an open-folder error for 3 s", async () => {
  mount({
    get_config: () => config(),
    get_orchestrator_status: () => Promise.reject("down"),
    open_directory: () => Promise.reject("Directory does not exist yet"),
  });
  await advance(10);
  expect(screen.getByTestId("service-Orchestrator").textContent).toContain("Not running");
  expect(screen.getByRole("button", { name: "Start" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
  click("Open Models Directory");
  await advance(10);
  expect(screen.getByText("Directory does not exist yet")).toBeTruthy();
  await advance(3000);
  expect(screen.queryByText("Directory does not exist yet")).toBeNull();
});

it("re-scans into the store: a changed tier gives the notice, a failure only the console line", async () => {
  useAppStore.setState({ capabilities: { ...noGpuCaps, tier: "Basic", image_gen: true, chat: true, vram_gb: 12 } });
  let scan: Handler = () => ({
    ...noGpuCaps,
    tier: "Ultra",
    chat: true,
    image_gen: true,
    video_gen: true,
    vram_gb: 23.99,
    gpu_name: "RTX 4090",
  });
  const fake = mount({
    get_config: () => config(),
    detect_hardware: () => ({ gpus: [] }),
    get_capabilities: (a) => scan(a),
  });
  await advance(10);
  click("Re-scan Hardware");
  await advance(10);
  expect(fake.calls.find((c) => c.cmd === "get_capabilities")!.args).toEqual({ systemInfo: { gpus: [] } });
  expect(screen.getByTestId("hardware-line").textContent).toBe("24 GB VRAM \u2014 Ultra tier");
  expect(screen.getByRole("status").textContent).toContain("Tier updated from Basic to Ultra.");
  expect(useAppStore.getState().capabilities?.tier).toBe("Ultra");

  const errors = vi.spyOn(console, "error").mockImplementation(() => {});
  scan = () => Promise.reject("NVML failed");
  click("Re-scan Hardware");
  await advance(10);
  expect(errors).toHaveBeenCalledWith("Hardware scan failed:", "NVML failed");
  expect(screen.queryByText(/Tier updated/)).toBeNull();
  expect(screen.getByTestId("hardware-line").textContent).toBe("24 GB VRAM \u2014 Ultra tier");
});

it.each([
  ["Yes, delete models", true],
  ["No, keep models", false],
])("%s sends deleteModels %s, lists the errors and stops every poll", async (button, deleteModels) => {
  const fake = mount({
    get_config: () => config(),
    get_models_size: () => 0,
    uninstall_tolvanger: () => ({
      wsl_cleaned: false,
      config_cleaned: true,
      models_deleted: deleteModels,
      errors: ["WSL cleanup partial: x", "Failed to delete models dir"],
    }),
  });
  await advance(3100);
  click("Uninstall");
  await advance(10);
  click("Continue");
  expect(screen.getByText(/This will free up 0\.0 GB of disk space\./)).toBeTruthy();
  click(button);
  await advance(10);
  expect(fake.calls.filter((c) => c.cmd === "uninstall_tolvanger").map((c) => c.args)).toEqual([{ deleteModels }]);
  expect(screen.getByText("Tolvanger has been uninstalled.")).toBeTruthy();
  expect(screen.getAllByTestId("uninstall-error").map((e) => e.textContent)).toEqual([
    "WSL cleanup partial: x",
    "Failed to delete models dir",
  ]);
  expect(screen.queryByText("Danger Zone")).toBeNull();
  const polls = fake.calls.length;
  await advance(10_000);
  expect(
    fake.calls
      .slice(polls)
      .map((c) => c.cmd)
      .filter((c) => STATUS.includes(c)),
  ).toEqual([]);
});

it("an unknown models size drops the size sentence", async () => {
  mount({ get_config: () => config(), get_models_size: () => Promise.reject("nope") });
  await advance(10);
  click("Uninstall");
  await advance(10);
  click("Continue");
  expect(screen.getByText("Do you want to delete your AI models?")).toBeTruthy();
});

it("shows at once that Uninstall works while the models are measured; Escape cancels the confirmation but not the models question", async () => {
  const size = deferred<number>();
  const fake = mount({ get_config: () => config(), get_models_size: () => size.promise });
  await advance(10);
  const uninstall = screen.getByRole("button", { name: "Uninstall" }) as HTMLButtonElement;
  // A double click quicker than a redraw measures once.
  act(() => {
    uninstall.click();
    uninstall.click();
  });
  expect(fake.names().filter((n) => n === "get_models_size")).toHaveLength(1);
  expect(uninstall.disabled).toBe(true);
  expect(uninstall.getAttribute("aria-busy")).toBe("true");
  fireEvent.click(uninstall);
  expect(fake.names().filter((n) => n === "get_models_size")).toHaveLength(1);
  expect(screen.queryByRole("dialog")).toBeNull();

  size.resolve(0);
  await advance(10);
  const confirm = screen.getByRole("dialog", { name: "This will remove Tolvanger and all installed AI components." });
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
  fireEvent.keyDown(confirm, { key: "Escape" });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Uninstall" }));
  expect((screen.getByRole("button", { name: "Uninstall" }) as HTMLButtonElement).disabled).toBe(false);

  click("Uninstall");
  await advance(10);
  click("Continue");
  const question = screen.getByRole("dialog", {
    name: "Do you want to delete your AI models? This will free up 0.0 GB of disk space.",
  });
  expect(document.activeElement).toBe(question);
  fireEvent.keyDown(question, { key: "Escape" });
  expect(screen.getByRole("button", { name: "No, keep models" })).toBeTruthy();
  expect(fake.names()).not.toContain("uninstall_tolvanger");
});
