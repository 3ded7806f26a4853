// The image screen's model types, its checkpoint list and the gallery strip's
// bookkeeping.
import type { CheckpointType, GeneratedImage, ModelRecord } from "../../lib/types";

export type ImageModelType = Exclude<CheckpointType, "unknown">;

export const IMAGE_MODEL_TYPES: readonly { value: ImageModelType; label: string; description: string }[] = [
  { value: "sd15", label: "Stable Diffusion 1.5", description: "Classic, fast, 512x512" },
  { value: "sdxl", label: "SDXL (RealVisXL)", description: "High quality, all styles, 1024x1024" },
  { value: "flux", label: "FLUX.1 Schnell", description: "State-of-the-art, 1024x1024" },
];

export function isImageModelType(value: unknown): value is ImageModelType {
  return IMAGE_MODEL_TYPES.some((t) => t.value === value);
}

export interface Checkpoint {
  name: string;
  filename: string;
}

/** Installed image models that name a file, in the order of the registry's reply. */
export function checkpointsOf(models: readonly ModelRecord[] | undefined): Checkpoint[] {
  return (models ?? [])
    .filter((m) => m.model_type === "image_gen" && m.status === "available" && !!m.hf_filename)
    .map((m) => ({ name: m.name, filename: m.hf_filename as string }));
}

/** Only picture files are shown in the strip. */
export function isImageFile(filename: string): boolean {
  return /\.(png|jpe?g|webp)$/i.test(filename);
}

/**
 * The gallery after a sync: the returned pictures whose names it does not
 * hold yet go to its end in the returned order, and the first returned
 * picture is selected when nothing was.
 */
export function mergeSynced(
  gallery: readonly GeneratedImage[],
  selected: GeneratedImage | null,
  returned: readonly GeneratedImage[],
): { gallery: GeneratedImage[]; selected: GeneratedImage | null } {
  const pictures = returned.filter((img) => isImageFile(img.filename));
  const names = new Set(gallery.map((img) => img.filename));
  const added: GeneratedImage[] = [];
  for (const img of pictures) {
    if (names.has(img.filename)) continue;
    names.add(img.filename);
    added.push(img);
  }
  return { gallery: [...gallery, ...added], selected: selected ?? pictures[0] ?? null };
}

/** The gallery and selection once every entry of that name is deleted. */
export function removeNamed(
  gallery: readonly GeneratedImage[],
  selected: GeneratedImage | null,
  filename: string,
): { gallery: GeneratedImage[]; selected: GeneratedImage | null } {
  return {
    gallery: gallery.filter((img) => img.filename !== filename),
    selected: selected?.filename === filename ? null : selected,
  };
}

export const pngDataUrl = (img: GeneratedImage) => `data:image/png;base64,${img.data_base64}`;

export const downloadName = (img: GeneratedImage) => img.filename || "tolvanger-image.png";
