import { Download, FolderOpen, Pause, Play, Video as VideoIcon, Volume2, VolumeX } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api } from "../../lib/api";
import { saveFile } from "../../lib/generation";
import { errorText } from "../../lib/ipc";
import { decodeBase64, formatTime, videoMimeType, videosFolder } from "./video";

/**
 * Plays a video handed over as base64 text, through a local object address
 * that is released when the video changes and when the player goes away.
 */
export function VideoPlayer({ data, filename }: { data: string; filename: string }) {
  const mime = videoMimeType(filename);
  const bytes = useMemo(() => decodeBase64(data), [data]);
  // The address is paired with the bytes it was made for, so a render between
  // a change and its effect never shows an address already released.
  const [made, setMade] = useState<{ bytes: Uint8Array; mime: string; url: string } | null>(null);
  const url = made && made.bytes === bytes && made.mime === mime ? made.url : null;
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(true);
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(0);
  // The browser could not decode the bytes (a codec it lacks, a broken file).
  const [unplayable, setUnplayable] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const ref = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    setPlaying(false);
    setCurrentTime(0);
    setDuration(0);
    setUnplayable(false);
    setFolderError(null);
    if (!bytes) {
      setMade(null);
      return;
    }
    const address = URL.createObjectURL(new Blob([bytes], { type: mime }));
    setMade({ bytes, mime, url: address });
    return () => URL.revokeObjectURL(address);
  }, [bytes, mime]);

  const download = () => saveFile(url ?? `data:${mime};base64,${data}`, filename);

  const downloadInstead = (
    <button type="button" onClick={download} className={noticeButton}>
      <Download size={14} aria-hidden="true" />
      Download instead
    </button>
  );
  if (!bytes) return <PlayerNotice text="Cannot preview this video format">{downloadInstead}</PlayerNotice>;
  if (unplayable) {
    // The file is saved; the folder lets a player of the user's choice open it.
    const openFolder = async () => {
      setFolderError(null);
      try {
        const config = await api.getConfig();
        await api.openDirectory(videosFolder(config.outputs_dir));
      } catch (reason) {
        setFolderError(errorText(reason));
      }
    };
    return (
      <PlayerNotice text="This video could not be played." testId="video-unplayable" error={folderError}>
        <button type="button" onClick={() => void openFolder()} className={noticeButton}>
          <FolderOpen size={14} aria-hidden="true" />
          Open folder
        </button>
        {downloadInstead}
      </PlayerNotice>
    );
  }

  const toggle = () => {
    const v = ref.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => {});
    else v.pause();
  };

  return (
    <div className="w-full max-w-[768px]">
      {url && (
        <video
          ref={ref}
          src={url}
          data-testid="video"
          data-mime={mime}
          loop
          muted={muted}
          playsInline
          onClick={toggle}
          onLoadedMetadata={(e) => {
            const d = e.currentTarget.duration;
            setDuration(Number.isFinite(d) ? d : 0);
            void e.currentTarget.play().catch(() => {});
          }}
          onError={() => setUnplayable(true)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onTimeUpdate={(e) => setCurrentTime(e.currentTarget.currentTime)}
          className="max-h-[calc(100vh-320px)] w-full cursor-pointer rounded-t-lg bg-black"
        >
          <track kind="captions" />
        </video>
      )}
      <div className="rounded-b-lg bg-zinc-900 px-3 py-2">
        <div className="relative h-1 w-full rounded-full bg-zinc-700">
          <div
            className="h-full rounded-full bg-brand"
            style={{ width: `${duration > 0 ? (currentTime / duration) * 100 : 0}%` }}
          />
          <input
            type="range"
            aria-label="Seek"
            min={0}
            max={duration > 0 ? duration : 1}
            step={0.01}
            value={currentTime}
            onChange={(e) => {
              const t = Number(e.target.value);
              if (ref.current) ref.current.currentTime = t;
              setCurrentTime(t);
            }}
            className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
          />
        </div>
        <div className="mt-2 flex items-center gap-3 text-xs text-zinc-400">
          <button type="button" aria-label={playing ? "Pause" : "Play"} onClick={toggle} className="hover:text-white">
            {playing ? <Pause size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
          </button>
          <button
            type="button"
            aria-label={muted ? "Unmute" : "Mute"}
            onClick={() => setMuted((m) => !m)}
            className="hover:text-white"
          >
            {muted ? <VolumeX size={16} aria-hidden="true" /> : <Volume2 size={16} aria-hidden="true" />}
          </button>
          <span data-testid="video-time">
            {formatTime(currentTime)} / {formatTime(duration)}
          </span>
          <button type="button" onClick={download} className="ml-auto flex items-center gap-1 hover:text-white">
            <Download size={14} aria-hidden="true" />
            Download
          </button>
        </div>
      </div>
    </div>
  );
}

const noticeButton = "flex items-center gap-2 rounded-lg bg-brand px-3 py-1.5 text-sm text-white hover:bg-brand-dark";

/** The box that stands in for the player when the video cannot be shown. */
function PlayerNotice({
  text,
  testId = "video-fallback",
  error = null,
  children,
}: {
  text: string;
  testId?: string;
  error?: string | null;
  children: ReactNode;
}) {
  return (
    <div
      className="flex flex-col items-center gap-3 rounded-lg border border-border bg-zinc-900 p-8 text-zinc-400"
      data-testid={testId}
    >
      <VideoIcon size={40} aria-hidden="true" />
      <p>{text}</p>
      <div className="flex gap-2">{children}</div>
      {error && (
        <p className="text-xs text-red-400" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
