import { useQuery } from "@tanstack/react-query";
import { Download, Image as ImageIcon, RefreshCw, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { GenerationProgress } from "../../components/generation/GenerationProgress";
import { NumberField, SeedField, SelectField, TextField } from "../../components/generation/fields";
import {
  DeleteBadge,
  EmptyPreview,
  GenerateButton,
  GenerationHeader,
  GenerationLayout,
  useComfyHealth,
} from "../../components/generation/parts";
import { useGenerationJob } from "../../components/generation/useGenerationJob";
import { api } from "../../lib/api";
import { RANDOM_SEED, readNumber, readSeed, saveFile } from "../../lib/generation";
import { queryKeys } from "../../lib/queryClient";
import type { GeneratedImage, ImageGenParams, ImageGenResult } from "../../lib/types";
import { imageJob } from "../../stores/generationJobs";
import {
  IMAGE_MODEL_TYPES,
  checkpointsOf,
  downloadName,
  isImageFile,
  isImageModelType,
  mergeSynced,
  pngDataUrl,
  removeNamed,
  type ImageModelType,
} from "./gallery";

interface Strip {
  gallery: GeneratedImage[];
  selected: GeneratedImage | null;
}

export function ImagePage() {
  const online = useComfyHealth();
  const models = useQuery({ queryKey: queryKeys.models, queryFn: api.listModels });
  const checkpoints = useMemo(() => checkpointsOf(models.data), [models.data]);

  const [prompt, setPrompt] = useState("");
  const [negativePrompt, setNegativePrompt] = useState("");
  const [modelType, setModelType] = useState<ImageModelType>("sd15");
  // The number boxes' texts as typed; they are read when a job starts.
  const [width, setWidth] = useState("512");
  const [height, setHeight] = useState("512");
  const [steps, setSteps] = useState("20");
  const [cfgScale, setCfgScale] = useState("7");
  const [seed, setSeed] = useState(String(RANDOM_SEED));
  const [checkpoint, setCheckpoint] = useState("");
  const [strip, setStrip] = useState<Strip>({ gallery: [], selected: null });
  // Every answer, also of a job cancelled on screen or one that ended while
  // the screen was away: its images go in front, the first one selected.
  const job = useGenerationJob(imageJob, (result: ImageGenResult) => {
    if (result.images.length > 0) {
      setStrip((s) => ({ gallery: [...result.images, ...s.gallery], selected: result.images[0] }));
    }
  });

  // Each type brings its own size, steps and guidance, replacing typed values.
  useEffect(() => {
    let live = true;
    api.getImageModelDefaults(modelType).then(
      (d) => {
        if (!live) return;
        setWidth(String(d.width));
        setHeight(String(d.height));
        setSteps(String(d.steps));
        setCfgScale(String(d.cfg_scale));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [modelType]);

  // Only the answer for the checkpoint chosen last may set the type.
  const detecting = useRef("");
  const detect = useCallback((filename: string) => {
    detecting.current = filename;
    api.detectCheckpointType(filename).then(
      (answer) => {
        if (detecting.current === filename && isImageModelType(answer)) setModelType(answer);
      },
      () => {},
    );
  }, []);

  const firstCheckpoint = checkpoints[0]?.filename;
  useEffect(() => {
    if (checkpoint || !firstCheckpoint) return;
    setCheckpoint(firstCheckpoint);
    detect(firstCheckpoint);
  }, [checkpoint, firstCheckpoint, checkpoints.length, detect]);

  const generate = () => {
    const params: ImageGenParams = {
      prompt: prompt.trim(),
      negative_prompt: negativePrompt.trim(),
      width: readNumber(width),
      height: readNumber(height),
      steps: readNumber(steps),
      cfg_scale: readNumber(cfgScale),
      seed: readSeed(seed),
      model_type: modelType,
    };
    if (checkpoint) params.checkpoint_override = checkpoint;
    job.run(params.steps, () => api.generateImage(params));
  };

  const chooseCheckpoint = (filename: string) => {
    setCheckpoint(filename);
    detect(filename);
  };

  const deleteImage = async (filename: string) => {
    try {
      await api.deleteOutput(filename, "image");
    } catch {
      return;
    }
    setStrip((s) => removeNamed(s.gallery, s.selected, filename));
  };

  const sync = async () => {
    let returned: GeneratedImage[];
    try {
      returned = await api.syncComfyuiOutputs();
    } catch {
      return;
    }
    setStrip((s) => mergeSynced(s.gallery, s.selected, returned));
  };

  const description = IMAGE_MODEL_TYPES.find((t) => t.value === modelType)?.description;
  const { gallery, selected } = strip;
  const shown = gallery.filter((img) => isImageFile(img.filename));

  return (
    <GenerationLayout
      controls={
        <>
          <GenerationHeader title="Image Generation" online={online} onCancel={job.cancel} />
          <SelectField
            label="Model"
            value={modelType}
            options={IMAGE_MODEL_TYPES}
            onChange={setModelType}
            hint={`${description}. Auto-set from checkpoint when possible.`}
          />
          {checkpoints.length > 0 ? (
            <SelectField
              label="Checkpoint"
              value={checkpoint}
              options={checkpoints.map((c) => ({ value: c.filename, label: c.name }))}
              onChange={chooseCheckpoint}
              hint="The trained model file that determines the style and quality of generated images."
            />
          ) : (
            <p className="rounded-lg bg-yellow-500/10 p-3 text-xs text-yellow-400" role="status">
              No image models installed. Go to Models to download one.
            </p>
          )}
          <TextField
            label="Prompt"
            rows={4}
            value={prompt}
            onChange={setPrompt}
            placeholder="A serene mountain landscape at golden hour, photorealistic..."
            hint="Describe what you want to see. Be specific — include style, lighting, subject, and mood."
          />
          <TextField
            label="Negative Prompt"
            rows={2}
            value={negativePrompt}
            onChange={setNegativePrompt}
            placeholder="blurry, low quality, distorted, deformed..."
            hint="Describe what you don't want. Helps avoid common artifacts and unwanted elements."
          />
          <div className="grid grid-cols-2 gap-3">
            <NumberField
              label="Width"
              value={width}
              onChange={setWidth}
              step={64}
              min={256}
              max={2048}
              hint="Image width in pixels. SDXL models work best at 1024."
            />
            <NumberField
              label="Height"
              value={height}
              onChange={setHeight}
              step={64}
              min={256}
              max={2048}
              hint="Image height in pixels. Use 1024x1024 for square images."
            />
            <NumberField
              label="Steps"
              value={steps}
              onChange={setSteps}
              step={1}
              min={1}
              max={150}
              hint="More steps = higher quality but slower. Turbo models use 4, standard models 20-30."
            />
            <NumberField
              label="CFG Scale"
              value={cfgScale}
              onChange={setCfgScale}
              step={0.5}
              min={0}
              max={30}
              hint="How closely to follow the prompt. Low (1-3) = creative, high (7-12) = literal."
            />
          </div>
          <SeedField
            value={seed}
            onChange={setSeed}
            randomTitle="Random seed"
            hint="Controls randomness. Use -1 for a random result each time, or set a specific number to reproduce an exact image."
          />
          <GenerateButton
            label="Generate"
            running={job.running}
            status={job.statusMessage}
            disabled={!prompt.trim() || job.running}
            onClick={generate}
            error={job.error}
          />
        </>
      }
    >
      <div className="flex min-h-0 flex-1 items-center justify-center">
        {selected ? (
          <div className="relative">
            <img
              src={pngDataUrl(selected)}
              alt={selected.filename}
              data-testid="selected-image"
              className="max-h-[calc(100vh-240px)] max-w-full rounded-lg object-contain"
            />
            <button
              type="button"
              title="Download"
              aria-label="Download"
              onClick={() => saveFile(pngDataUrl(selected), downloadName(selected))}
              className="absolute right-2 bottom-2 rounded-lg bg-black/60 p-2 text-white hover:bg-black/80"
            >
              <Download size={16} aria-hidden="true" />
            </button>
          </div>
        ) : (
          <EmptyPreview icon={ImageIcon} text="Generated images will appear here" online={online} />
        )}
      </div>
      <GenerationProgress
        running={job.running}
        totalSteps={job.totalSteps}
        currentStep={job.currentStep}
        startedAt={job.startedAt}
      />
      <div className="flex flex-wrap gap-2" data-testid="gallery">
        {shown.map((img, i) => (
          <div
            key={`${img.filename}-${i}`}
            className="group relative h-16 w-16"
            data-testid="thumbnail"
            data-filename={img.filename}
          >
            <button
              type="button"
              title={img.filename}
              onClick={() => setStrip((s) => ({ ...s, selected: img }))}
              className={`h-16 w-16 overflow-hidden rounded-lg border-2 ${
                selected?.filename === img.filename ? "border-brand" : "border-transparent hover:border-zinc-600"
              }`}
            >
              <img src={pngDataUrl(img)} alt="" className="h-full w-full object-cover" />
            </button>
            <DeleteBadge title="Delete image" onClick={() => void deleteImage(img.filename)} />
          </div>
        ))}
        <button
          type="button"
          title="Sync from ComfyUI outputs"
          aria-label="Sync from ComfyUI outputs"
          onClick={() => void sync()}
          className="flex h-16 w-16 items-center justify-center rounded-lg border-2 border-dashed border-zinc-700 text-zinc-500 hover:border-zinc-500 hover:text-white"
        >
          <RefreshCw size={18} aria-hidden="true" />
        </button>
        {gallery.length > 0 && (
          <button
            type="button"
            title="Clear gallery"
            aria-label="Clear gallery"
            onClick={() => setStrip({ gallery: [], selected: null })}
            className="flex h-16 w-16 items-center justify-center rounded-lg border-2 border-dashed border-zinc-700 text-zinc-500 hover:border-red-500 hover:text-red-400"
          >
            <Trash2 size={18} aria-hidden="true" />
          </button>
        )}
      </div>
    </GenerationLayout>
  );
}
