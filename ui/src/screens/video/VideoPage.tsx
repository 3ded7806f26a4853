import { Cpu, Play, Video as VideoIcon } from "lucide-react";
import { useRef, useState } from "react";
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
import { RANDOM_SEED, readNumber, readSeed } from "../../lib/generation";
import type { VideoGenParams } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
import { videoJob, type VideoResult } from "../../stores/generationJobs";
import {
  INTERPOLATION_OPTIONS,
  VIDEO_RESOLUTIONS,
  figuresLine,
  generationSeconds,
  outputLine,
  resolutionOf,
  type ResolutionKey,
  type VideoFigures,
} from "./video";
import { VideoPlayer } from "./VideoPlayer";

/** A video of this visit with the parameters it was generated with. */
interface Entry extends VideoResult {
  id: number;
}

const interpolationChoices = INTERPOLATION_OPTIONS.map((o) => ({ value: String(o.value), label: o.label }));

export function VideoPage() {
  const online = useComfyHealth();
  const gpuName = useAppStore((s) => s.capabilities?.gpu_name);

  const [prompt, setPrompt] = useState("");
  const [negativePrompt, setNegativePrompt] = useState("");
  const [resolution, setResolution] = useState<ResolutionKey>("720p");
  // The number boxes' texts as typed; they are read when they are used.
  const [frames, setFrames] = useState("16");
  const [fps, setFps] = useState("8");
  const [steps, setSteps] = useState("30");
  const [cfgScale, setCfgScale] = useState("6");
  const [seed, setSeed] = useState(String(RANDOM_SEED));
  const [interpolation, setInterpolation] = useState(2);
  const [current, setCurrent] = useState<Entry | null>(null);
  const [gallery, setGallery] = useState<Entry[]>([]);
  const nextId = useRef(0);
  // Every answer, also of a job cancelled on screen or one that ended while
  // the screen was away, becomes the current video and enters the strip.
  const job = useGenerationJob(videoJob, (result: VideoResult) => {
    const entry: Entry = { id: nextId.current++, ...result };
    setCurrent(entry);
    setGallery((g) => [entry, ...g]);
  });

  const generate = () => {
    const { width, height } = resolutionOf(resolution);
    const params: VideoGenParams = {
      prompt: prompt.trim(),
      negative_prompt: negativePrompt.trim(),
      width,
      height,
      num_frames: readNumber(frames),
      fps: readNumber(fps),
      steps: readNumber(steps),
      cfg_scale: readNumber(cfgScale),
      seed: readSeed(seed),
      interpolation,
    };
    // The information line describes the video, not whatever the controls say later.
    const figures: VideoFigures = {
      width,
      height,
      frames: params.num_frames,
      fps: params.fps,
      steps: params.steps,
      interpolation,
    };
    job.run(params.steps, () => api.generateVideo(params).then((video) => ({ video, figures })));
  };

  const deleteVideo = async (filename: string) => {
    try {
      await api.deleteOutput(filename, "video");
    } catch {
      return;
    }
    setGallery((g) => g.filter((e) => e.video.filename !== filename));
    setCurrent((c) => (c?.video.filename === filename ? null : c));
  };

  const seconds = generationSeconds(job.startedAt, job.completedAt);

  return (
    <GenerationLayout
      controls={
        <>
          <div>
            <GenerationHeader title="Video Generation" online={online} onCancel={job.cancel} />
            <p className="mt-1 text-xs text-zinc-500">Wan 2.1 Text-to-Video</p>
          </div>
          <TextField
            label="Prompt"
            rows={4}
            value={prompt}
            onChange={setPrompt}
            placeholder="A golden retriever running through a field of flowers, cinematic..."
          />
          <TextField
            label="Negative Prompt"
            rows={2}
            value={negativePrompt}
            onChange={setNegativePrompt}
            placeholder="blurry, low quality, static, watermark..."
          />
          <SelectField label="Resolution" value={resolution} options={VIDEO_RESOLUTIONS} onChange={setResolution} />
          <div className="grid grid-cols-2 gap-3">
            <NumberField label="Frames" value={frames} onChange={setFrames} min={4} max={9999} />
            <NumberField label="FPS" value={fps} onChange={setFps} min={1} max={30} />
          </div>
          <div>
            <SelectField
              label="Frame Interpolation (RIFE)"
              value={String(interpolation)}
              options={interpolationChoices}
              onChange={(v) => setInterpolation(Number(v))}
            />
            <p className="mt-1 text-xs text-zinc-500" data-testid="output-line">
              {outputLine(readNumber(frames), readNumber(fps), interpolation)}
            </p>
          </div>
          <div className="grid grid-cols-2 gap-3">
            <NumberField label="Steps" value={steps} onChange={setSteps} min={1} max={100} />
            <NumberField label="CFG Scale" value={cfgScale} onChange={setCfgScale} step={0.5} min={0} max={20} />
          </div>
          <SeedField value={seed} onChange={setSeed} randomTitle="Random" />
          <GenerateButton
            label="Generate Video"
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
        {current ? (
          <VideoPlayer data={current.video.data_base64} filename={current.video.filename} />
        ) : (
          <EmptyPreview icon={VideoIcon} text="Generated videos will appear here" online={online} />
        )}
      </div>
      {job.running ? (
        <GenerationProgress
          running={job.running}
          totalSteps={job.totalSteps}
          currentStep={job.currentStep}
          startedAt={job.startedAt}
        />
      ) : (
        current &&
        seconds !== null && (
          <div className="flex items-center gap-3 text-xs text-zinc-400" data-testid="video-info">
            {gpuName && (
              <span className="flex items-center gap-1">
                <Cpu size={12} aria-hidden="true" />
                {gpuName}
              </span>
            )}
            <span>Generated in {seconds}s</span>
            <span data-testid="video-figures">{figuresLine(current.figures)}</span>
          </div>
        )
      )}
      <div className="flex flex-wrap gap-2" data-testid="video-strip">
        {gallery.map((entry) => (
          <div
            key={entry.id}
            className="group relative h-16 w-24"
            data-testid="video-tile"
            data-filename={entry.video.filename}
          >
            <button
              type="button"
              title={entry.video.filename}
              onClick={() => {
                setCurrent(entry);
                job.forgetCompletion();
              }}
              className={`flex h-16 w-24 flex-col items-center justify-center overflow-hidden rounded-lg border-2 bg-zinc-900 ${
                current?.video.filename === entry.video.filename
                  ? "border-brand"
                  : "border-transparent hover:border-zinc-600"
              }`}
            >
              <Play size={18} className="text-zinc-400" aria-hidden="true" />
              <span className="absolute inset-x-0 bottom-0 truncate bg-black/60 px-1 text-[10px] text-zinc-300">
                {entry.video.filename}
              </span>
            </button>
            <DeleteBadge title="Delete video" onClick={() => void deleteVideo(entry.video.filename)} />
          </div>
        ))}
        {gallery.length === 0 && !job.running && <p className="text-xs text-zinc-600">No videos yet</p>}
      </div>
    </GenerationLayout>
  );
}
