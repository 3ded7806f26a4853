import { describe, expect, it } from "vitest";
import type { GeneratedImage, ModelRecord } from "../../lib/types";
import { checkpointsOf, downloadName, isImageFile, mergeSynced, removeNamed } from "./gallery";

const model = (over: Partial<ModelRecord>): ModelRecord => ({
  id: "m",
  name: "RealVisXL",
  hf_repo_id: "SG161222/RealVisXL_V5.0",
  hf_filename: "RealVisXL_V5.0_fp16.safetensors",
  model_type: "image_gen",
  format: "safetensors",
  size_bytes: 1,
  local_path: "/m",
  status: "available",
  download_pct: 100,
  is_baseline: false,
  ...over,
});

const img = (filename: string, data = filename): GeneratedImage => ({
  filename,
  data_base64: data,
  width: 0,
  height: 0,
});
const names = (list: GeneratedImage[]) => list.map((i) => i.filename);

describe("checkpoints", () => {
  it("offers available image models that name a file, in the registry's order", () => {
    const models = [
      model({ name: "A", hf_filename: "a.safetensors" }),
      model({ name: "no file", hf_filename: null }),
      model({ name: "empty file", hf_filename: "" }),
      model({ name: "downloading", status: "downloading" }),
      model({ name: "chat", model_type: "llm", hf_filename: "q.gguf" }),
      model({ name: "B", hf_filename: "b.safetensors" }),
    ];
    expect(checkpointsOf(models)).toEqual([
      { name: "A", filename: "a.safetensors" },
      { name: "B", filename: "b.safetensors" },
    ]);
    expect(checkpointsOf(undefined)).toEqual([]);
  });
});

describe("the gallery strip", () => {
  it.each([
    ["a.png", true],
    ["a.JPG", true],
    ["a.jpeg", true],
    ["a.WebP", true],
    ["a.gif", false],
    ["png", false],
    ["a.png.txt", false],
  ])("shows %s: %s", (name, shown) => {
    expect(isImageFile(name)).toBe(shown);
  });

  it.each([
    {
      name: "appends only new names, in the returned order, and selects the first returned",
      gallery: ["ComfyUI_00002_.png"],
      selected: null,
      returned: ["ComfyUI_00003_.png", "ComfyUI_00002_.png", "notes.txt", "ComfyUI_00001_.png"],
      after: ["ComfyUI_00002_.png", "ComfyUI_00003_.png", "ComfyUI_00001_.png"],
      chosen: "ComfyUI_00003_.png",
    },
    {
      name: "selects the first returned even when the gallery already held it",
      gallery: ["b.png"],
      selected: null,
      returned: ["b.png", "c.png"],
      after: ["b.png", "c.png"],
      chosen: "b.png",
    },
    {
      name: "keeps an existing selection",
      gallery: ["a.png"],
      selected: "a.png",
      returned: ["c.png"],
      after: ["a.png", "c.png"],
      chosen: "a.png",
    },
    { name: "changes nothing for an empty answer", gallery: [], selected: null, returned: [], after: [], chosen: null },
    {
      name: "passes over files that are no pictures",
      gallery: [],
      selected: null,
      returned: ["x.gif"],
      after: [],
      chosen: null,
    },
  ])("sync $name", ({ gallery, selected, returned, after, chosen }) => {
    const g = gallery.map((n) => img(n));
    const merged = mergeSynced(
      g,
      selected ? g.find((i) => i.filename === selected)! : null,
      returned.map((n) => img(n, `new-${n}`)),
    );
    expect(names(merged.gallery)).toEqual(after);
    expect(merged.selected?.filename ?? null).toBe(chosen);
    // Entries already held keep their own data.
    for (const kept of g) expect(merged.gallery.find((i) => i.filename === kept.filename)).toBe(kept);
  });

  it("deleting a name removes every entry of it and the selection when it is that name", () => {
    const dup = img("ComfyUI_00001_.png");
    const other = img("ComfyUI_00002_.png");
    expect(removeNamed([dup, other, img("ComfyUI_00001_.png")], dup, dup.filename)).toEqual({
      gallery: [other],
      selected: null,
    });
    expect(removeNamed([dup, other], other, dup.filename)).toEqual({ gallery: [other], selected: other });
  });

  it("downloads under the image's own name, or a default one", () => {
    expect(downloadName(img("ComfyUI_00007_.webp"))).toBe("ComfyUI_00007_.webp");
    expect(downloadName(img(""))).toBe("tolvanger-image.png");
  });
});
