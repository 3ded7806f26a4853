import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ImageGenResult, ModelRecord } from "../../lib/types";
import { imageJob } from "../../stores/generationJobs";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { renderWithQueries } from "../../test/render";
import { ImagePage } from "./ImagePage";

const DEFAULTS = {
  sd15: { steps: 20, cfg_scale: 7, width: 512, height: 512 },
  sdxl: { steps: 25, cfg_scale: 7, width: 1024, height: 1024 },
  flux: { steps: 4, cfg_scale: 1, width: 1024, height: 1024 },
} as Record<string, unknown>;

const checkpoint = (name: string, hf_filename: string): ModelRecord => ({
  id: name,
  name,
  hf_repo_id: null,
  hf_filename,
  model_type: "image_gen",
  format: "safetensors",
  size_bytes: 1,
  local_path: `/models/image/${hf_filename}`,
  status: "available",
  download_pct: 100,
  is_baseline: false,
});

const result = (...names: string[]): ImageGenResult => ({
  prompt_id: "p",
  images: names.map((filename) => ({ filename, data_base64: "iVBORw0KGgo=", width: 512, height: 512 })),
});

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  cleanup();
  imageJob.getState().reset();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
});

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({
    check_comfyui_health: () => false,
    list_models: () => [],
    get_image_model_defaults: ({ modelType }) =>
      DEFAULTS[modelType as string] ?? Promise.reject(`Unknown model type: ${modelType}`),
    detect_checkpoint_type: () => "unknown",
    clear_comfyui_queue: () => null,
    ...handlers,
  });
  renderWithQueries(<ImagePage />);
  return fake;
}

const flush = () => act(async () => {});
const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
const fields = () => ["Width", "Height", "Steps", "CFG Scale"].map(value);
const type = (label: string, v: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: v } });
const generateButton = () =>
  screen.getByRole("button", { name: /^(Generate|Generating|Step|Queueing)/ }) as HTMLButtonElement;

describe("the image screen", () => {
  it.each([
    ["sdxl", "sdxl", ["1024", "1024", "25", "7"]],
    ["unknown", "sd15", ["512", "512", "20", "7"]],
    ["a failing detection", "sd15", ["512", "512", "20", "7"]],
  ])("sets the type and fields from the first checkpoint detected as %s", async (answer, modelType, shown) => {
    const fake = mount({
      list_models: () => [
        checkpoint("RealVisXL V5", "RealVisXL_V5.0_fp16.safetensors"),
        checkpoint("Other", "other.safetensors"),
      ],
      detect_checkpoint_type: () => (answer === "a failing detection" ? Promise.reject("unreadable") : answer),
    });
    await screen.findByLabelText("Checkpoint");
    await flush();
    expect(fake.calls.find((c) => c.cmd === "detect_checkpoint_type")!.args).toEqual({
      filename: "RealVisXL_V5.0_fp16.safetensors",
    });
    expect(value("Checkpoint")).toBe("RealVisXL_V5.0_fp16.safetensors");
    expect(value("Model")).toBe(modelType);
    expect(fields()).toEqual(shown);
  });

  it("replaces typed values with the defaults of a type chosen by hand, and sends what is typed", async () => {
    const fake = mount({ generate_image: () => result() });
    await flush();
    expect(screen.getByText("No image models installed. Go to Models to download one.")).toBeTruthy();
    type("Width", "300");
    type("Steps", "33");
    fireEvent.change(screen.getByLabelText("Model"), { target: { value: "flux" } });
    await flush();
    expect(fields()).toEqual(["1024", "1024", "4", "1"]);
    expect(screen.getByText("State-of-the-art, 1024x1024. Auto-set from checkpoint when possible.")).toBeTruthy();

    type("Width", "300.5");
    type("Seed", "0");
    type("Prompt", "  a lighthouse ");
    type("Negative Prompt", " fog ");
    fireEvent.click(generateButton());
    await flush();
    expect(fake.calls.find((c) => c.cmd === "generate_image")!.args).toEqual({
      params: {
        prompt: "a lighthouse",
        negative_prompt: "fog",
        width: 300.5,
        height: 1024,
        steps: 4,
        cfg_scale: 1,
        seed: -1,
        model_type: "flux",
      },
    });
  });

  it("shows the progress, the result and the error; the last job's pending clear never wipes a newer job's figures", async () => {
    const answer = deferred<ImageGenResult>();
    const fake = mount({ generate_image: () => answer.promise });
    await flush();
    type("Prompt", "a cat");
    fireEvent.click(generateButton());
    expect(generateButton().disabled).toBe(true);
    act(() =>
      fake.emit("imagegen-progress", {
        status: "generating",
        prompt_id: "p",
        message: "Step 5/20...",
        current_step: 5,
        total_steps: 20,
      }),
    );
    expect(generateButton().textContent).toBe("Step 5/20...");
    expect(screen.getByTestId("progress-steps").textContent).toBe("Step 5 / 20");
    act(() =>
      fake.emit("imagegen-progress", {
        status: "completed",
        prompt_id: "p",
        message: null,
        current_step: 20,
        total_steps: 20,
      }),
    );
    answer.resolve(result("ComfyUI_00002_.png", "ComfyUI_00003_.png"));
    await flush();
    expect(screen.getByTestId("selected-image").getAttribute("alt")).toBe("ComfyUI_00002_.png");
    expect(screen.getAllByTestId("thumbnail").map((t) => t.dataset.filename)).toEqual([
      "ComfyUI_00002_.png",
      "ComfyUI_00003_.png",
    ]);
    expect(generateButton().disabled).toBe(false);

    const failing = deferred<ImageGenResult>();
    fake.handlers.generate_image = () => failing.promise;
    fireEvent.click(generateButton());
    act(() =>
      fake.emit("imagegen-progress", {
        status: "generating",
        prompt_id: "q",
        message: "Step 1/20...",
        current_step: 1,
        total_steps: 20,
      }),
    );
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.getByTestId("progress-steps").textContent).toBe("Step 1 / 20");
    expect(generateButton().textContent).toBe("Step 1/20...");
    failing.reject("invalid type: floating point `300.5`, expected u32");
    await flush();
    expect(screen.getByTestId("generation-error").textContent).toBe(
      "invalid type: floating point `300.5`, expected u32",
    );
    expect(screen.getAllByTestId("thumbnail")).toHaveLength(2);
  });

  it("after Cancel, a late result is still added but the old job's failure never ends the newer one", async () => {
    const first = deferred<ImageGenResult>();
    const second = deferred<ImageGenResult>();
    const answers = [first, second];
    const fake = mount({ generate_image: () => answers.shift()!.promise });
    await flush();
    type("Prompt", "a cat");
    fireEvent.click(generateButton());
    fireEvent.click(screen.getByTitle("Cancel generation and free GPU"));
    expect(fake.names()).toContain("clear_comfyui_queue");
    expect(generateButton().disabled).toBe(false);
    fireEvent.click(generateButton());
    first.reject("Image generation timed out after 120s");
    await flush();
    expect(screen.queryByTestId("generation-error")).toBeNull();
    expect(generateButton().disabled).toBe(true);

    fireEvent.click(screen.getByTitle("Cancel generation and free GPU"));
    second.resolve(result("late.png"));
    await flush();
    expect(screen.getByTestId("selected-image").getAttribute("alt")).toBe("late.png");
  });
});
