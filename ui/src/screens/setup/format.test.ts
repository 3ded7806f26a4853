import { describe, expect, it } from "vitest";
import { setupState } from "../../test/fixtures";
import { formatRamGb, needsDriverWarning, needsRestart, overallProgress } from "./format";

describe("formatRamGb", () => {
  it.each([
    [32512, "31.8 GB"],
    [16384, "16.0 GB"],
    [0, "0.0 GB"],
  ])("%d MB shows as %s", (mb, text) => expect(formatRamGb(mb)).toBe(text));
});

describe("needsDriverWarning", () => {
  it.each([
    ["560.94", true],
    ["569.99", true],
    ["570.00", false],
    ["572.16", false],
    ["", false],
    ["0.1", false],
    ["unknown", false],
    ["v560", false],
    ["465", true],
  ])("driver %j warns: %s", (version, warns) => expect(needsDriverWarning(version)).toBe(warns));
});

describe("needsRestart", () => {
  const failed = (step: string, error: string) => {
    const st = setupState({ [step]: "failed" });
    st.steps[step as "enable_wsl"]!.error = error;
    return st;
  };
  it.each([
    ["system_packages", "apt failed: Error code 0X80370102", true],
    ["gpu_verification", "apt failed: Error code 0X80370102", false],
    ["enable_wsl", "Step executed but verification failed", true],
    ["enable_wsl", "wsl: WSL_E_DISTRO_NOT_FOUND", true],
    ["system_packages", "The Windows Subsystem for Linux has not been enabled.", true],
    ["system_packages", "E: Unable to locate package", false],
    ["enable_wsl", "", false],
  ])("%s failing with %j asks for a restart: %s", (step, error, expected) => {
    expect(needsRestart(failed(step, error))).toBe(expected);
  });

  it("is false without a state and for steps that did not fail", () => {
    expect(needsRestart(null)).toBe(false);
    const st = setupState({ enable_wsl: "completed" });
    st.steps.enable_wsl!.error = "verification failed";
    expect(needsRestart(st)).toBe(false);
  });
});

describe("overallProgress", () => {
  it.each([
    [4, false, 4, 44],
    [8, false, 8, 89],
    [8, true, 9, 100],
    [0, false, 0, 0],
  ])("%d steps, baseline %s: %d/9 and %d%%", (steps, baseline, done, rounded) => {
    const p = overallProgress(steps, baseline);
    expect(p.done).toBe(done);
    expect(Math.round(p.percent)).toBe(rounded);
  });
});
