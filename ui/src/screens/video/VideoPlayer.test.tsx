import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { VideoPlayer } from "./VideoPlayer";

let made: { url: string; type: string; size: number }[];
let revoked: string[];
let saved: { href: string; download: string }[];

beforeEach(() => {
  made = [];
  revoked = [];
  saved = [];
  let n = 0;
  URL.createObjectURL = vi.fn((blob: Blob) => {
    const url = `blob:test/${++n}`;
    made.push({ url, type: blob.type, size: blob.size });
    return url;
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    saved.push({ href: this.getAttribute("href") ?? "", download: this.download });
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__TOLVANGER__;
});

describe("the video player", () => {
  it("plays the decoded bytes through an object address of the ending's type, released on change and unmount", () => {
    const { rerender, unmount } = render(<VideoPlayer data="AAECAw==" filename="clip.WEBM" />);
    expect(made).toEqual([{ url: "blob:test/1", type: "video/webm", size: 4 }]);
    const video = screen.getByTestId("video") as HTMLVideoElement;
    expect(video.getAttribute("src")).toBe("blob:test/1");
    expect(video.loop).toBe(true);
    expect(video.muted).toBe(true);
    expect(screen.getByTestId("video-time").textContent).toBe("0:00 / 0:00");

    rerender(<VideoPlayer data="AAEC" filename="tolvanger_20260302_140309.mp4" />);
    expect(revoked).toEqual(["blob:test/1"]);
    expect(made[1]).toEqual({ url: "blob:test/2", type: "video/mp4", size: 3 });
    expect(screen.getByTestId("video").getAttribute("src")).toBe("blob:test/2");

    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(saved).toEqual([{ href: "blob:test/2", download: "tolvanger_20260302_140309.mp4" }]);

    unmount();
    expect(revoked).toEqual(["blob:test/1", "blob:test/2"]);
  });

  it("offers a download of data that cannot be decoded instead of playing it", () => {
    render(<VideoPlayer data="%%% not base64 %%%" filename="broken.webm" />);
    expect(screen.getByText("Cannot preview this video format")).toBeTruthy();
    expect(screen.queryByTestId("video")).toBeNull();
    expect(made).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Download instead" }));
    expect(saved).toEqual([{ href: "data:video/webm;base64,%%% not base64 %%%", download: "broken.webm" }]);
  });

  it("says so when the browser cannot decode the video, and shows the folder it is saved in", async () => {
    const fake = installFakeBridge({
      get_config: () => ({ outputs_dir: "C:\\Users\\ada\\tolvanger\\outputs" }),
      open_directory: () => Promise.reject("Directory does not exist yet"),
    });
    render(<VideoPlayer data="AAECAw==" filename="clip.mp4" />);
    fireEvent.error(screen.getByTestId("video"));
    expect(screen.getByText("This video could not be played.")).toBeTruthy();
    expect(screen.queryByTestId("video-time")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Directory does not exist yet");
    expect(fake.calls.at(-1)).toEqual({
      cmd: "open_directory",
      args: { path: "C:\\Users\\ada\\tolvanger\\outputs\\videos" },
    });
  });

  it("takes the duration from the metadata and seeks with the slider", () => {
    render(<VideoPlayer data="AAECAw==" filename="clip.mp4" />);
    const video = screen.getByTestId("video") as HTMLVideoElement;
    Object.defineProperty(video, "duration", { value: 75.9, configurable: true });
    vi.spyOn(video, "play").mockResolvedValue(undefined);
    fireEvent.loadedMetadata(video);
    expect(video.play).toHaveBeenCalled();
    expect(screen.getByTestId("video-time").textContent).toBe("0:00 / 1:15");
    const slider = screen.getByRole("slider", { name: "Seek" }) as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual(["0", "75.9", "0.01"]);
    fireEvent.change(slider, { target: { value: "61.5" } });
    expect(video.currentTime).toBe(61.5);
    expect(screen.getByTestId("video-time").textContent).toBe("1:01 / 1:15");
  });
});
