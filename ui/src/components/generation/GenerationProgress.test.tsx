import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { GenerationProgress } from "./GenerationProgress";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-02T14:00:00Z"));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const estimate = () => screen.getByTestId("progress-estimate").textContent;

describe("the generation progress bar", () => {
  it("counts the seconds since the start and estimates from the steps done", async () => {
    const start = Date.now();
    const { rerender } = render(<GenerationProgress running totalSteps={20} currentStep={0} startedAt={start} />);
    expect(estimate()).toBe("Starting...");
    expect(screen.getByTestId("progress-percent").textContent).toBe("...");
    await advance(4000);
    expect(estimate()).toBe("Starting...");
    await advance(1000);
    expect(estimate()).toBe("Estimating...");
    await advance(25_000);
    rerender(<GenerationProgress running totalSteps={20} currentStep={5} startedAt={start} />);
    expect(estimate()).toBe("~90s remaining");
    expect(screen.getByTestId("progress-percent").textContent).toBe("25%");
    expect(screen.getByTestId("progress-steps").textContent).toBe("Step 5 / 20");
    rerender(<GenerationProgress running totalSteps={20} currentStep={2} startedAt={start} />);
    expect(estimate()).toBe("~5m remaining");
  });

  it("starts counting again from 0 when the start time moves, and hides while nothing runs", async () => {
    const { rerender } = render(<GenerationProgress running totalSteps={20} currentStep={0} startedAt={Date.now()} />);
    await advance(10_000);
    expect(estimate()).toBe("Estimating...");
    rerender(<GenerationProgress running totalSteps={20} currentStep={0} startedAt={Date.now()} />);
    expect(estimate()).toBe("Starting...");
    rerender(<GenerationProgress running={false} totalSteps={20} currentStep={0} startedAt={Date.now()} />);
    expect(screen.queryByTestId("generation-progress")).toBeNull();
  });

  it("fills at least 2 percent of the track", () => {
    render(<GenerationProgress running totalSteps={0} currentStep={null} startedAt={null} />);
    const fill = screen.getByRole("progressbar").firstElementChild as HTMLElement;
    expect(fill.style.width).toBe("2%");
    expect(screen.queryByTestId("progress-steps")).toBeNull();
  });
});
