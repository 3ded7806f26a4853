import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAppStore } from "../../stores/appStore";
import { installFakeBridge, type Handler } from "../../test/fakeBridge";
import { config, gpu, noGpuCaps, setupState, systemInfo } from "../../test/fixtures";
import { SetupWizard } from "./SetupWizard";

const initial = useAppStore.getState();
const later = <T,>(ms: number, value: T) => new Promise<T>((r) => setTimeout(() => r(value), ms));

beforeEach(() => {
  vi.useFakeTimers();
  useAppStore.setState(initial, true);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
});

function mount(handlers: Record<string, Handler> = {}) {
  const fake = installFakeBridge({
    check_resume_after_restart: () => false,
    has_setup_in_progress: () => false,
    detect_hardware: () => systemInfo(),
    get_capabilities: () => ({
      ...noGpuCaps,
      tier: "Ultra",
      chat: true,
      image_gen: true,
      video_gen: true,
      min_vram_met: true,
    }),
    get_config: () => config(),
    check_all_setup_steps: () => setupState(),
    ...handlers,
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <SetupWizard />
    </QueryClientProvider>,
  );
  return fake;
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const next = () => fireEvent.click(screen.getByRole("button", { name: "Next" }));

describe("the loading decision", () => {
  it("goes straight to installation when the resume answers true within 2 s", async () => {
    mount({ check_resume_after_restart: () => later(1000, true) });
    await advance(1000);
    expect(screen.getByRole("heading", { name: "Installing Tolvanger" })).toBeTruthy();
    await advance(3000);
    expect(screen.queryByText("Welcome to Tolvanger")).toBeNull();
  });

  it("shows the welcome page after 2 s and keeps it when a check answers true later", async () => {
    mount({ check_resume_after_restart: () => later(3000, false), has_setup_in_progress: () => true });
    await advance(2000);
    expect(screen.getByRole("heading", { name: "Welcome to Tolvanger" })).toBeTruthy();
    await advance(2000);
    expect(screen.getByRole("heading", { name: "Welcome to Tolvanger" })).toBeTruthy();
  });

  it.each([
    ["left untouched", 0, "Installing Tolvanger"],
    ["left for the hardware page", 1, "Hardware Detection"],
  ])(
    "a resume answering true after the timer opens the installation page only on a welcome page %s",
    async (_name, moves, heading) => {
      const fake = mount({ check_resume_after_restart: () => later(3500, true) });
      await advance(2000);
      expect(screen.getByRole("heading", { name: "Welcome to Tolvanger" })).toBeTruthy();
      for (let i = 0; i < moves; i++) next();
      await advance(1500);
      expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
      // The resume's answer decides alone: the in-progress check is not asked after it.
      expect(fake.names()).not.toContain("has_setup_in_progress");
    },
  );

  it.each([
    ["a setup in progress", "Installing Tolvanger", { has_setup_in_progress: () => true }],
    [
      "every step done while the first run is not complete (a reload during the baseline download)",
      "Installing Tolvanger",
      {
        get_setup_state: () =>
          setupState({}, { started_at: "2026-03-02T14:03:09+01:00", completed_at: "2026-03-02T15:20:41+01:00" }),
      },
    ],
    ["no setup begun", "Welcome to Tolvanger", { get_setup_state: () => setupState() }],
    ["a rejected check", "Welcome to Tolvanger", { check_resume_after_restart: () => Promise.reject("reg failed") }],
    ["an unreadable setup state", "Welcome to Tolvanger", { get_setup_state: () => Promise.reject("bad state") }],
  ])("after %s shows %j", async (_name, heading, handlers) => {
    mount(handlers);
    await advance(10);
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
  });
});

describe("the hardware page", () => {
  it.each([
    ["560.94", true],
    ["570.00", false],
    ["", false],
  ])("driver %j shows the warning: %s", async (driver, warns) => {
    mount({ detect_hardware: () => systemInfo([gpu(driver)]) });
    await advance(2000);
    next();
    await advance(10);
    expect(screen.getByText("31.8 GB")).toBeTruthy();
    expect(screen.getByText("AMD Ryzen 9 7950X (16 cores)")).toBeTruthy();
    expect(screen.getByText(/24 GB VRAM \| CUDA 8\.9 \| Driver/)).toBeTruthy();
    expect(screen.queryByText(/Tolvanger recommends driver 570 or newer/) !== null).toBe(warns);
  });
});

describe("without a GPU", () => {
  it("shows the no-GPU notes and keeps Begin Installation disabled", async () => {
    const fake = mount({ detect_hardware: () => systemInfo([]), get_capabilities: () => noGpuCaps });
    await advance(2000);
    next();
    await advance(10);
    expect(screen.getByText(/No NVIDIA GPU detected\./)).toBeTruthy();
    expect(screen.getByText(/No compatible GPU detected\./)).toBeTruthy();
    next();
    await advance(10);
    expect(screen.getByText(/A supported NVIDIA GPU \(RTX 3060 or newer with 8 GB\+ VRAM\) is required/)).toBeTruthy();
    const begin = screen.getByRole("button", { name: "Begin Installation" }) as HTMLButtonElement;
    expect(begin.disabled).toBe(true);
    fireEvent.click(begin);
    await advance(10);
    expect(fake.names()).not.toContain("save_config");
  });
});

describe("Begin Installation", () => {
  it.each([
    ["a folder chosen with Browse", "D:\\models", "D:\\models", "D:\\models"],
    ["no folder", null, config().models_dir, null],
  ])("with %s saves the configuration before the setup choices", async (_name, chosen, savedDir, userDir) => {
    const fake = mount({
      "plugin:dialog|open": () => chosen,
      save_config: () => null,
      set_setup_user_config: () => null,
    });
    await advance(2000);
    next();
    next();
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Begin Installation" }));
    await advance(10);
    const names = fake.names();
    expect(names.indexOf("save_config")).toBeLessThan(names.indexOf("set_setup_user_config"));
    expect(fake.calls.find((c) => c.cmd === "plugin:dialog|open")!.args).toEqual({
      options: { directory: true, title: "Choose model storage folder" },
    });
    expect((fake.calls.find((c) => c.cmd === "save_config")!.args.config as { models_dir: string }).models_dir).toBe(
      savedDir,
    );
    expect(fake.calls.find((c) => c.cmd === "set_setup_user_config")!.args).toEqual({
      userConfig: { models_dir: userDir, wsl_distro: "Ubuntu" },
    });
    expect(screen.getByRole("heading", { name: "Installing Tolvanger" })).toBeTruthy();
  });
});
