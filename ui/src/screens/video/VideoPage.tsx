import { Cpu, Play, Video as VideoIcon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { GenerationProgress } from "../../components/generation/GenerationProgress";
import { NumberField, SeedField, SelectField, TextField } from "../../components/generation/fields";
import { DeleteBadge, EmptyPreview, GenerateButton, GenerationHeader, GenerationLayout, useComfyHealth } from "../../components/generation/parts";
import { useJobToken } from "../../components/generation/useJobToken";
import { api } from "../../lib/api";
import { errorText, subscribe } from "../../lib/ipc";
import type { GeneratedVideo, VideoGenParams } from "../../lib/types";
import { useAppStore } from "../../stores/appStore";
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
interface Entry {
  id: number;
  video: GeneratedVideo;
  figures: VideoFigures;
}

const interpolationChoices = INTERPOLATION_OPTIONS.map((o) => ({ value: String(o.value), label: o.label }));

export function VideoPage() {
  const online = useComfyHealth();
  const gpuName = useAppStore((s) => s.capabilities?.gpu_name);

  const [prompt, setPrompt] = useState("");
  const [negativePrompt, setNegativePrompt] = useState("");
  const [resolution, setResolution] = useState<ResolutionKey>("720p");
  const [frames, setFrames] = useState(16);
  const [fps, setFps] = useState(8);
  const [steps, setSteps] = useState(30);
  const [cfgScale, setCfgScale] = useState(6);
  const [seed, setSeed] = useState(-1);
  const [interpolation, setInterpolation] = useState(2);
  const [statusMessage, setStatusMessage] = useState<string | null>(null);
  const [current, setCurrent] = useState<Entry | null>(null);
  const [gallery, setGallery] = useState<Entry[]>([]);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [completedAt, setCompletedAt] = useState<number | null>(null);
  const [currentStep, setCurrentStep] = useState<number | null>(null);
  const [totalSteps, setTotalSteps] = useState(0);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const job = useJobToken();
  const nextId = useRef(0);

  useEffect(
    () =>
      subscribe("videogen-progress", ({ payload }) => {
        setStatusMessage(payload.message ?? null);
        if (payload.current_step != null) setCurrentStep(payload.current_step);
        if (payload.total_steps != null) setTotalSteps(payload.total_steps);
        if (payload.status === "generating") setStartedAt((s) => s ?? Date.now());
        if (payload.status === "completed") setCompletedAt(Date.now());
      }),
    [],
  );

  const generate = async () => {
    const token = job.start();
    const { width, height } = resolutionOf(resolution);
    const params: VideoGenParams = {
      prompt: prompt.trim(),
      negative_prompt: negativePrompt.trim(),
      width,
      height,
      num_frames: frames,
      fps,
      steps,
      cfg_scale: cfgScale,
      seed,
      interpolation,
    };
    // The information line describes the video, not whatever the controls say later.
    const figures: VideoFigures = { width, height, frames, fps, steps, interpolation };
    setError(null);
    setRunning(true);
    setStartedAt(Date.now());
    setCompletedAt(null);
    setCurrentStep(0);
    setTotalSteps(steps);
    try {
      const video = await api.generateVideo(params);
      // Also the answer of a job cancelled on screen: its video is kept and shown.
      const entry: Entry = { id: nextId.current++, video, figures };
      setCurrent(entry);
      setGallery((g) => [entry, ...g]);
      if (job.isCurrent(token)) setStatusMessage(null);
    } catch (reason) {
      if (job.isCurrent(token)) {
        setStatusMessage(null);
        setStartedAt(null);
        setError(errorText(reason));
      }
    } finally {
      if (job.isCurrent(token)) setRunning(false);
    }
  };

  const cancel = () => {
    api.clearComfyuiQueue().catch(() => {});
    job.cancel();
    setRunning(false);
    setError(null);
    setStatusMessage(null);
    setStartedAt(null);
    setCompletedAt(null);
    setCurrentStep(null);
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

  const seconds = generationSeconds(startedAt, completedAt);

  return (
    <GenerationLayout
      controls={
        <>
          <div>
            <GenerationHeader title="Video Generation" online={online} onCancel={cancel} />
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
              {outputLine(frames, fps, interpolation)}
            </p>
          </div>
          <div className="grid grid-cols-2 gap-3">
            <NumberField label="Steps" value={steps} onChange={setSteps} min={1} max={100} />
            <NumberField label="CFG Scale" value={cfgScale} onChange={setCfgScale} step={0.5} min={0} max={20} />
          </div>
          <SeedField value={seed} onChange={setSeed} randomTitle="Random" />
          <GenerateButton
            label="Generate Video"
            running={running}
            status={statusMessage}
            disabled={!prompt.trim() || running}
            onClick={() => void generate()}
            error={error}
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
      {running ? (
        <GenerationProgress running={running} totalSteps={totalSteps} currentStep={currentStep} startedAt={startedAt} />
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
          <div key={entry.id} className="group relative h-16 w-24" data-testid="video-tile" data-filename={entry.video.filename}>
            <button
              type="button"
              title={entry.video.filename}
              onClick={() => {
                setCurrent(entry);
                setCompletedAt(null);
              }}
              className={`flex h-16 w-24 flex-col items-center justify-center overflow-hidden rounded-lg border-2 bg-zinc-900 ${
                current?.video.filename === entry.video.filename ? "border-brand" : "border-transparent hover:border-zinc-600"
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
        {gallery.length === 0 && !running && <p className="text-xs text-zinc-600">No videos yet</p>}
      </div>
    </GenerationLayout>
  );
}
