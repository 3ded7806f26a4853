import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { ImagePage } from "../screens/image/ImagePage";
import { VideoPage } from "../screens/video/VideoPage";
import { deferred, installFakeBridge } from "../test/fakeBridge";
import { renderWithQueries } from "../test/render";
import { imageJob, videoJob } from "./generationJobs";

beforeEach(() => {
  URL.createObjectURL = vi.fn(() => "blob:test");
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  cleanup();
  imageJob.getState().reset();
  videoJob.getState().reset();
  delete window.__TOLVANGER__;
});

const flush = () => act(async () => {});

// Both generation screens: what each sends, the event of its progress, the
// answer of its job and what the screen shows of that answer.
const SCREENS: {
  name: string;
  screen: () => ReactNode;
  command: string;
  event: string;
  button: RegExp;
  answer: unknown;
  /** The file name of the answer's picture or video, as the screen shows it. */
  shown: () => string | null | undefined;
  filename: string;
}[] = [
  {
    name: "image",
    screen: () => <ImagePage />,
    command: "generate_image",
    event: "imagegen-progress",
    button: /^(Generate|Generating|Step)/,
    answer: {
      prompt_id: "p",
      images: [{ filename: "ComfyUI_00007_.png", data_base64: "iVBORw0KGgo=", width: 512, height: 512 }],
    },
    shown: () => screen.queryByTestId("selected-image")?.getAttribute("alt"),
    filename: "ComfyUI_00007_.png",
  },
  {
    name: "video",
    screen: () => <VideoPage />,
    command: "generate_video",
    event: "videogen-progress",
    button: /^(Generate Video|Generating|Step)/,
    answer: { filename: "tolvanger_20260302_140000.mp4", data_base64: "AAECAw==" },
    shown: () => screen.queryByTestId("video-tile")?.dataset.filename,
    filename: "tolvanger_20260302_140000.mp4",
  },
];

describe.each(SCREENS)("the $name job", ({ screen: page, command, event, button, answer, shown, filename }) => {
  it("runs once for two presses before the screen draws again, goes on while the screen is away and shows its answer on return", async () => {
    const job = deferred<unknown>();
    const fake = installFakeBridge({
      check_comfyui_health: () => true,
      list_models: () => [],
      get_image_model_defaults: () => ({ width: 512, height: 512, steps: 20, cfg_scale: 7 }),
      [command]: () => job.promise,
    });
    const generate = () => screen.getByRole("button", { name: button }) as HTMLButtonElement;
    const first = renderWithQueries(page());
    await flush();
    fireEvent.change(screen.getByLabelText("Prompt"), { target: { value: "a harbour at night" } });
    // Both presses land before React renders the button disabled.
    act(() => {
      generate().click();
      generate().click();
    });
    expect(fake.names().filter((n) => n === command)).toHaveLength(1);

    // Away: the job's progress still comes in.
    first.unmount();
    fake.emit(event, {
      status: "generating",
      prompt_id: "p",
      message: "Step 4/20...",
      current_step: 4,
      total_steps: 20,
    });

    renderWithQueries(page());
    await flush();
    expect(generate().disabled).toBe(true);
    expect(generate().textContent).toBe("Step 4/20...");
    expect(screen.getByTestId("progress-steps").textContent).toBe("Step 4 / 20");
    // The prompt starts afresh, but the running job keeps the button from starting another.
    fireEvent.change(screen.getByLabelText("Prompt"), { target: { value: "a second job" } });
    act(() => generate().click());
    expect(fake.names().filter((n) => n === command)).toHaveLength(1);

    await act(async () => job.resolve(answer));
    expect(shown()).toBe(filename);
    expect(generate().disabled).toBe(false);
    expect(screen.queryByTestId("generation-progress")).toBeNull();
  });

  it("keeps the answer of a job that ended while the screen was away until the screen is shown again", async () => {
    const job = deferred<unknown>();
    installFakeBridge({
      check_comfyui_health: () => true,
      list_models: () => [],
      get_image_model_defaults: () => ({ width: 512, height: 512, steps: 20, cfg_scale: 7 }),
      [command]: () => job.promise,
    });
    const first = renderWithQueries(page());
    await flush();
    fireEvent.change(screen.getByLabelText("Prompt"), { target: { value: "a lighthouse" } });
    fireEvent.click(screen.getByRole("button", { name: button }));
    first.unmount();
    await act(async () => job.resolve(answer));

    renderWithQueries(page());
    await flush();
    expect(shown()).toBe(filename);
    // Taken in once: shown anew, the screen starts with an empty strip again.
    cleanup();
    renderWithQueries(page());
    await flush();
    expect(shown()).toBeFalsy();
  });
});
