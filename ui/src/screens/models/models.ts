// The Models screen's rules, kept apart from its drawing.
import type { DownloadProgressPayload } from "../../lib/events";
import { formatGb } from "../../lib/format";
import type { DownloadRequest, ModelRecord, ModelType, RecommendedModel, Recommendations } from "../../lib/types";

export type ProgressMap = Readonly<Record<string, DownloadProgressPayload>>;

export const TYPE_LABELS: Record<ModelType, string> = { llm: "LLM", image_gen: "Image", video_gen: "Video" };

export const installedModels = (records: readonly ModelRecord[]) => records.filter((r) => r.status === "available");
export const downloadingModels = (records: readonly ModelRecord[]) => records.filter((r) => r.status === "downloading");

export interface RecommendationSection {
  heading: string;
  type: ModelType;
  model: RecommendedModel;
}

/** The chat model always; the image and video models only when the tier has them. */
export function recommendationSections(r: Recommendations): RecommendationSection[] {
  const sections: RecommendationSection[] = [{ heading: "Chat Model", type: "llm", model: r.chat_model }];
  if (r.image_model) sections.push({ heading: "Image Generation", type: "image_gen", model: r.image_model });
  if (r.video_model) sections.push({ heading: "Video Generation", type: "video_gen", model: r.video_model });
  return sections;
}

/** Installed when some available record has the very same file name (name, repository and type are not compared). */
export function isInstalled(model: RecommendedModel, installed: readonly ModelRecord[]): boolean {
  return !!model.hf_filename && installed.some((r) => r.hf_filename === model.hf_filename);
}

/**
 * A second download of a file that is being written must not start: neither
 * while this screen's own request for it runs nor while the registry holds a
 * download of it.
 */
export function installBlocked(
  filename: string,
  downloading: readonly ModelRecord[],
  pending: ReadonlySet<string>,
): boolean {
  return pending.has(filename) || downloading.some((r) => r.hf_filename === filename);
}

export function installRequest(model: RecommendedModel & { hf_filename: string }, type: ModelType): DownloadRequest {
  return {
    name: model.name,
    hf_repo_id: model.hf_repo_id,
    hf_filename: model.hf_filename,
    model_type: type,
    is_baseline: true,
  };
}

/** Percent done: the last event of the download when one came, else the record's own figure. */
export function downloadPercent(record: ModelRecord, progress: ProgressMap): number {
  const event = progress[record.id];
  return 100 * (event ? event.progress : record.download_pct);
}

export const percentText = (percent: number) => `${percent.toFixed(1)}%`;

export const sizeText = (bytes: number | null | undefined) => (bytes ? formatGb(bytes) : "");

export const formatText = (format: string | null | undefined) => (format ? `(${format.toUpperCase()})` : "");
