import { describe, expect, it } from "vitest";
import type { ModelRecord, Recommendations, RecommendedModel } from "../../lib/types";
import {
  downloadPercent,
  formatText,
  installBlocked,
  isInstalled,
  percentText,
  recommendationSections,
  sizeText,
} from "./models";

const rec = (hf_filename: string | null): RecommendedModel => ({
  name: "M",
  hf_repo_id: "org/m",
  hf_filename,
  size_gb: 4.9,
  description: "d",
});
const record = (over: Partial<ModelRecord> = {}): ModelRecord => ({
  id: "a",
  name: "A",
  hf_repo_id: null,
  hf_filename: "a.gguf",
  model_type: "llm",
  format: "gguf",
  size_bytes: 1,
  local_path: "C:\\m\\a.gguf",
  status: "available",
  download_pct: 1,
  is_baseline: false,
  ...over,
});

describe("recommendation sections", () => {
  const base = {
    tier: "Entry",
    capabilities: {} as Recommendations["capabilities"],
    chat_model: rec("c.gguf"),
  } as const;
  it.each([
    ["chat only", { image_model: null, video_model: null }, ["Chat Model"]],
    ["chat and image", { image_model: rec("i.safetensors"), video_model: null }, ["Chat Model", "Image Generation"]],
    [
      "all three",
      { image_model: rec("i"), video_model: rec("v") },
      ["Chat Model", "Image Generation", "Video Generation"],
    ],
  ])("%s", (_, extra, headings) => {
    const sections = recommendationSections({ ...base, ...extra });
    expect(sections.map((s) => s.heading)).toEqual(headings);
    expect(sections.map((s) => s.type)).toEqual(["llm", "image_gen", "video_gen"].slice(0, headings.length));
  });
});

describe("installed by file name", () => {
  it.each([
    [
      "same file from another source",
      rec("a.gguf"),
      [record({ name: "other", hf_repo_id: "x/y", model_type: "image_gen" })],
      true,
    ],
    ["no file name", rec(null), [record()], false],
    ["a sub-folder path against a scanned bare name", rec("sub/a.gguf"), [record()], false],
    ["nothing installed", rec("a.gguf"), [], false],
  ])("%s", (_, r, installed, expected) => expect(isInstalled(r, installed)).toBe(expected));
});

describe("a second install of a file under way is blocked", () => {
  const downloading = [record({ hf_filename: "big.gguf", status: "downloading" })];
  it.each([
    ["a download record of the file", "big.gguf", downloading, new Set<string>(), true],
    ["this screen's own request", "c.gguf", [], new Set(["c.gguf"]), true],
    ["another file", "c.gguf", downloading, new Set(["d.gguf"]), false],
  ])("%s", (_, file, list, pending, expected) => expect(installBlocked(file, list, pending)).toBe(expected));
});

describe("download percent", () => {
  const r = record({ id: "x", status: "downloading", download_pct: 0 });
  it.each([
    ["no event yet: the record's figure (a stale record shows 0.0%)", {}, "0.0%"],
    ["the last event wins", { x: { model_id: "x", progress: 0.427, status: "downloading" as const } }, "42.7%"],
    ["an error event drops to 0", { x: { model_id: "x", progress: 0, status: "error" as const } }, "0.0%"],
    [
      "an event of another id is not this row's",
      { y: { model_id: "y", progress: 0.5, status: "downloading" as const } },
      "0.0%",
    ],
  ])("%s", (_, map, text) => expect(percentText(downloadPercent(r, map))).toBe(text));
});

describe("size and format of an installed row", () => {
  it.each([
    [4_920_000_000, "gguf", "4.6 GB", "(GGUF)"],
    [0, "safetensors", "", "(SAFETENSORS)"],
    [null, null, "", ""],
  ] as const)("%s bytes, %s", (bytes, format, size, fmt) => {
    expect(sizeText(bytes)).toBe(size);
    expect(formatText(format)).toBe(fmt);
  });
});
