import { describe, expect, it } from "vitest";
import {
  decodeBase64,
  figuresLine,
  formatTime,
  generationSeconds,
  outputLine,
  videoMimeType,
  videosFolder,
} from "./video";

describe("the output line", () => {
  it.each([
    [16, 8, 1, "Output: ~2.0s at 8fps (16 generated)"],
    [16, 8, 2, "Output: ~2.0s at 16fps (16 generated → 32 interpolated)"],
    [16, 8, 4, "Output: ~2.0s at 32fps (16 generated → 64 interpolated)"],
    [81, 16, 2, "Output: ~5.1s at 32fps (81 generated → 162 interpolated)"],
    [16, 0, 2, "Output: ~0.0s at 0fps (16 generated → 32 interpolated)"],
  ])("%s frames at %s fps with factor %s", (frames, fps, factor, line) => {
    expect(outputLine(frames, fps, factor)).toBe(line);
  });
});

describe("the information line", () => {
  it.each([
    [
      { width: 1280, height: 720, frames: 16, fps: 8, steps: 30, interpolation: 2 },
      "1280x720 | 32f@16fps | 30 steps | RIFE 2x",
    ],
    [{ width: 832, height: 480, frames: 16, fps: 8, steps: 20, interpolation: 1 }, "832x480 | 16f@8fps | 20 steps"],
  ])("figures %o", (figures, line) => {
    expect(figuresLine(figures)).toBe(line);
  });

  it.each([
    [1000, 62_340, "61.3"],
    [null, 5000, null],
    [1000, null, null],
  ])("from %s to %s took %s s", (start, end, seconds) => {
    expect(generationSeconds(start, end)).toBe(seconds);
  });
});

describe("the player", () => {
  it.each([
    ["clip.WEBM", "video/webm"],
    ["clip.webm", "video/webm"],
    ["take.MoV", "video/quicktime"],
    ["tolvanger_20260302_140309.mp4", "video/mp4"],
    ["a.webm.mkv", "video/mp4"],
    ["noending", "video/mp4"],
  ])("plays %s as %s", (name, mime) => {
    expect(videoMimeType(name)).toBe(mime);
  });

  it.each([
    [75.9, "1:15"],
    [0, "0:00"],
    [9.99, "0:09"],
    [600, "10:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("shows %s s as %s", (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });

  it.each([
    ["C:\\Users\\ada\\tolvanger\\outputs", "C:\\Users\\ada\\tolvanger\\outputs\\videos"],
    ["C:\\Users\\ada\\outputs\\", "C:\\Users\\ada\\outputs\\videos"],
    ["/home/ada/.local/share/tolvanger/outputs", "/home/ada/.local/share/tolvanger/outputs/videos"],
    ["/srv/outputs//", "/srv/outputs/videos"],
  ])("keeps the videos of %s in %s", (outputs, folder) => {
    expect(videosFolder(outputs)).toBe(folder);
  });

  it("decodes base64 and refuses what is not", () => {
    expect(Array.from(decodeBase64("AAEC/w==") ?? [])).toEqual([0, 1, 2, 255]);
    expect(decodeBase64("not base64 at all!")).toBeNull();
  });
});
