import { QueryClient } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { SPINNER_GRACE_MS } from "./components/Spinner";
import { useAppStore } from "./stores/appStore";
import { deferred, installFakeBridge, type Handler } from "./test/fakeBridge";
import { config, noGpuCaps, systemInfo } from "./test/fixtures";

const initial = useAppStore.getState();

beforeEach(() => {
  useAppStore.setState(initial, true);
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  cleanup();
  delete window.__TOLVANGER__;
});

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({
    check_resume_after_restart: () => false,
    has_setup_in_progress: () => false,
    ...handlers,
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(<App client={client} />);
  return fake;
}

const sidebarTitles = () =>
  [...document.querySelectorAll("nav [title]")].map((e) => [
    e.getAttribute("title"),
    e.getAttribute("aria-disabled") === "true",
  ]);

describe("the shell", () => {
  it("gates the three GPU screens when the backend reports no GPU", async () => {
    const fake = mount({
      get_config: () => config({ first_run_complete: true }),
      detect_hardware: () => systemInfo([]),
      get_capabilities: () => noGpuCaps,
    });
    await screen.findByRole("heading", { name: "Tolvanger" });
    expect(sidebarTitles()).toEqual([
      ["Dashboard", false],
      ["Chat requires more VRAM", true],
      ["Image Gen requires more VRAM", true],
      ["Video Gen requires more VRAM", true],
      ["Models", false],
      ["Settings", false],
    ]);
    // The shell's own calls come first; the Dashboard's queries follow.
    expect(fake.names().slice(0, 3)).toEqual(["get_config", "detect_hardware", "get_capabilities"]);
    expect(fake.calls[2].args).toEqual({ systemInfo: systemInfo([]) });
  });

  it("enables every screen when the hardware cannot be read", async () => {
    mount({
      get_config: () => config({ first_run_complete: true }),
      detect_hardware: () => Promise.reject("NVML failed"),
    });
    await screen.findByRole("heading", { name: "Tolvanger" });
    expect(sidebarTitles().every(([, disabled]) => !disabled)).toBe(true);
    expect(useAppStore.getState().capabilities?.gpu_name).toBe("Unknown");
  });

  it("shows the wizard when the configuration cannot be read, gating nothing", async () => {
    mount({
      get_config: () => Promise.reject("expected value at line 1 column 1"),
      detect_hardware: () => systemInfo(),
    });
    await screen.findByRole("heading", { name: "Welcome to Tolvanger" }, { timeout: 4000 });
    expect(useAppStore.getState()).toMatchObject({ initialized: true, setupComplete: false, capabilities: null });
  });

  it("replaces a path that is no route with the Dashboard", async () => {
    window.history.replaceState(null, "", "/foo");
    mount({
      get_config: () => config({ first_run_complete: true }),
      detect_hardware: () => systemInfo(),
      get_capabilities: () => ({ ...noGpuCaps, chat: true, image_gen: true, video_gen: true, min_vram_met: true }),
    });
    await screen.findByRole("heading", { name: "Tolvanger" });
    expect(window.location.pathname).toBe("/");
  });

  it("keeps the spinner until the store is initialized", async () => {
    let answer: (c: unknown) => void = () => {};
    mount({ get_config: () => new Promise((r) => (answer = r)), detect_hardware: () => Promise.reject("x") });
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    await act(async () => answer(config({ first_run_complete: true })));
    await waitFor(() => expect(screen.getByRole("heading", { name: "Tolvanger" })).toBeTruthy());
  });
});

describe("the shell's start-up", () => {
  it("paints its start screen at once and asks the configuration and the hardware together", async () => {
    const configAnswer = deferred<unknown>();
    const hardwareAnswer = deferred<unknown>();
    const fake = mount({
      get_config: () => configAnswer.promise,
      detect_hardware: () => hardwareAnswer.promise,
      get_capabilities: () => noGpuCaps,
    });
    // Before any command answers: the surface-coloured start screen, and both
    // independent calls already on their way.
    expect(screen.getByRole("status", { name: "Loading" }).className).toContain("bg-surface");
    await waitFor(() => expect(fake.names()).toEqual(["get_config", "detect_hardware"]));
    await act(async () => configAnswer.resolve(config({ first_run_complete: true })));
    // The layout still waits for the capabilities, so no item is shown ungated first.
    expect(screen.queryByRole("heading", { name: "Tolvanger" })).toBeNull();
    expect(useAppStore.getState().initialized).toBe(false);
    await act(async () => hardwareAnswer.resolve(systemInfo([])));
    await screen.findByRole("heading", { name: "Tolvanger" });
    expect(sidebarTitles().filter(([, disabled]) => disabled)).toHaveLength(3);
  });

  it("adds the turning loader to the panel only once the wait outlasts the grace period", async () => {
    mount({ get_config: () => new Promise(() => {}), detect_hardware: () => new Promise(() => {}) });
    const panel = screen.getByRole("status", { name: "Loading" });
    expect(panel.querySelector("svg")).toBeNull();
    await waitFor(() => expect(panel.querySelector("svg.animate-spin")).not.toBeNull(), {
      timeout: SPINNER_GRACE_MS + 2000,
    });
  });

  it("shows the wizard when the configuration fails, without waiting for the hardware", async () => {
    const hardwareAnswer = deferred<unknown>();
    mount({
      get_config: () => Promise.reject("expected value at line 1 column 1"),
      detect_hardware: () => hardwareAnswer.promise,
    });
    await waitFor(() => expect(useAppStore.getState().initialized).toBe(true));
    expect(useAppStore.getState()).toMatchObject({ setupComplete: false, capabilities: null });
    // A late hardware answer changes nothing.
    await act(async () => hardwareAnswer.resolve(systemInfo([])));
    expect(useAppStore.getState().capabilities).toBeNull();
  });
});
