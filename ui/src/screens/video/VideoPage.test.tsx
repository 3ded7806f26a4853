import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GeneratedVideo } from "../../lib/types";
import { DEFAULT_CAPABILITIES, useAppStore } from "../../stores/appStore";
import { videoJob } from "../../stores/generationJobs";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { renderWithQueries } from "../../test/render";
import { VideoPage } from "./VideoPage";

const initial = useAppStore.getState();
const video = (filename: string): GeneratedVideo => ({ filename, data_base64: "AAECAw==" });

beforeEach(() => {
  useAppStore.setState({
    capabilities: { ...DEFAULT_CAPABILITIES, tier: "Ultra", vram_gb: 24, gpu_name: "NVIDIA GeForce RTX 4090" },
  });
  URL.createObjectURL = vi.fn(() => "blob:test");
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  cleanup();
  videoJob.getState().reset();
  useAppStore.setState(initial, true);
  delete window.__TOLVANGER__;
});

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({ check_comfyui_health: () => true, clear_comfyui_queue: () => null, ...handlers });
  renderWithQueries(<VideoPage />);
  return fake;
}

const flush = () => act(async () => {});
const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const generateButton = () => screen.getByRole("button", { name: /Generate Video|Generating|Step|Queueing/ });

describe("the video screen", () => {
  it("sends the controls' values and shows the parameters the shown video was made with", async () => {
    const answer = deferred<GeneratedVideo>();
    const fake = mount({ generate_video: () => answer.promise });
    expect(screen.getByTestId("output-line").textContent).toBe(
      "Output: ~2.0s at 16fps (16 generated → 32 interpolated)",
    );
    expect(screen.getByText("No videos yet")).toBeTruthy();
    type("Prompt", "  a fox in the snow ");
    type("Seed", "0");
    fireEvent.click(generateButton());
    expect(fake.calls.find((c) => c.cmd === "generate_video")!.args).toEqual({
      params: {
        prompt: "a fox in the snow",
        negative_prompt: "",
        width: 1280,
        height: 720,
        num_frames: 16,
        fps: 8,
        steps: 30,
        cfg_scale: 6,
        seed: -1,
        interpolation: 2,
      },
    });
    act(() =>
      fake.emit("videogen-progress", {
        status: "generating",
        message: "Step 3/30...",
        current_step: 3,
        total_steps: 30,
      }),
    );
    expect(generateButton().textContent).toBe("Step 3/30...");
    expect(screen.getByTestId("progress-steps").textContent).toBe("Step 3 / 30");
    act(() =>
      fake.emit("videogen-progress", {
        status: "completed",
        message: "Video saved as v1.mp4",
        current_step: 30,
        total_steps: 30,
      }),
    );
    answer.resolve(video("v1.mp4"));
    await flush();

    expect(screen.getByTestId("video-info").textContent).toMatch(/^NVIDIA GeForce RTX 4090Generated in \d+\.\ds/);
    expect(screen.getByTestId("video-figures").textContent).toBe("1280x720 | 32f@16fps | 30 steps | RIFE 2x");
    // Later changes of the controls do not rewrite what the video was made with.
    fireEvent.change(screen.getByLabelText("Resolution"), { target: { value: "480p" } });
    fireEvent.change(screen.getByLabelText("Frame Interpolation (RIFE)"), { target: { value: "4" } });
    expect(screen.getByTestId("video-figures").textContent).toBe("1280x720 | 32f@16fps | 30 steps | RIFE 2x");
    expect(screen.getByTestId("output-line").textContent).toBe(
      "Output: ~2.0s at 32fps (16 generated → 64 interpolated)",
    );

    // Selecting a tile hides the information line.
    fireEvent.click(screen.getByTitle("v1.mp4"));
    expect(screen.queryByTestId("video-info")).toBeNull();
  });

  it("after Cancel, a late answer still adds its video but a late failure never touches the newer job", async () => {
    const first = deferred<GeneratedVideo>();
    const second = deferred<GeneratedVideo>();
    const third = deferred<GeneratedVideo>();
    const answers = [first, second, third];
    const fake = mount({ generate_video: () => answers.shift()!.promise });
    type("Prompt", "waves");

    fireEvent.click(generateButton());
    fireEvent.click(screen.getByTitle("Cancel generation and free GPU"));
    expect(fake.names()).toContain("clear_comfyui_queue");
    expect(screen.queryByTestId("generation-progress")).toBeNull();
    first.resolve(video("late.mp4"));
    await flush();
    expect(screen.getAllByTestId("video-tile").map((t) => t.dataset.filename)).toEqual(["late.mp4"]);
    expect(screen.getByTestId("video")).toBeTruthy();
    expect(screen.queryByTestId("generation-error")).toBeNull();

    // A cancelled job that fails late while a newer one runs.
    fireEvent.click(generateButton());
    fireEvent.click(screen.getByTitle("Cancel generation and free GPU"));
    fireEvent.click(generateButton());
    second.reject("ComfyUI rejected video prompt: gone");
    await flush();
    expect(screen.queryByTestId("generation-error")).toBeNull();
    expect(screen.getByTestId("generation-progress")).toBeTruthy();
    expect((generateButton() as HTMLButtonElement).disabled).toBe(true);

    third.reject("invalid type: floating point `16.5`, expected u32");
    await flush();
    expect(screen.getByTestId("generation-error").textContent).toBe(
      "invalid type: floating point `16.5`, expected u32",
    );
    expect((generateButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("deletes every tile of a name, and keeps them when the delete fails", async () => {
    const answers = [video("a.mp4"), video("b.mp4"), video("a.mp4")];
    let refuse = true;
    const fake = mount({
      generate_video: () => answers.shift()!,
      delete_output: () => (refuse ? Promise.reject("Failed to delete") : null),
    });
    type("Prompt", "x");
    for (let i = 0; i < 3; i++) {
      fireEvent.click(generateButton());
      await flush();
    }
    const tiles = () => screen.getAllByTestId("video-tile").map((t) => t.dataset.filename);
    expect(tiles()).toEqual(["a.mp4", "b.mp4", "a.mp4"]);
    fireEvent.click(screen.getAllByTitle("Delete video")[0]);
    await flush();
    expect(tiles()).toEqual(["a.mp4", "b.mp4", "a.mp4"]);
    refuse = false;
    fireEvent.click(screen.getAllByTitle("Delete video")[0]);
    await flush();
    expect(tiles()).toEqual(["b.mp4"]);
    expect(fake.calls.filter((c) => c.cmd === "delete_output").map((c) => c.args)).toEqual([
      { filename: "a.mp4", outputType: "video" },
      { filename: "a.mp4", outputType: "video" },
    ]);
    expect(screen.getByText("Generated videos will appear here")).toBeTruthy();
  });
});
