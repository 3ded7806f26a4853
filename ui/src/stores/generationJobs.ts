// The image and the video job: whether one runs, its error, the figures of
// the backend's progress events (status line, steps, start and completion
// times) and the answers that no screen has taken in yet. They live as long
// as the page, not as long as the screen: a job goes on in the backend when
// its screen is left, so the screen shown again finds it running (and offers
// no second job over it), and takes in its answer when it comes.
import { createStore, type StoreApi } from "zustand/vanilla";
import { api } from "../lib/api";
import type { ImagegenProgressPayload, VideogenProgressPayload } from "../lib/events";
import { errorText, subscribe, type UnlistenFn } from "../lib/ipc";
import type { GeneratedVideo, ImageGenResult } from "../lib/types";
import type { VideoFigures } from "../screens/video/video";

export interface GenerationJobRules {
  event: "imagegen-progress" | "videogen-progress";
  /** The status line a progress event gives. */
  statusOf: (payload: ImagegenProgressPayload | VideogenProgressPayload) => string | null;
  /** When set, this long after "completed" the status line, the step and the start are cleared. */
  clearAfterCompletedMs?: number;
  /**
   * The job's end also clears the status line (a failure the start time too),
   * and a cancel the status line, the step and both times.
   */
  clearsOnEnd: boolean;
}

export interface JobFigures {
  running: boolean;
  error: string | null;
  statusMessage: string | null;
  currentStep: number | null;
  totalSteps: number;
  startedAt: number | null;
  completedAt: number | null;
}

export interface GenerationJobState<R> extends JobFigures {
  /** The job whose end and error count; 0 when none. */
  token: number;
  /** Answers not yet taken in by the screen, oldest first; also those of jobs cancelled on screen. */
  results: R[];
  /**
   * Starts a job of `steps` steps, unless one runs: a second press before the
   * first job answers starts nothing. Answers whether it started one.
   */
  run: (steps: number, work: () => Promise<R>) => boolean;
  /** Frees the GPU and forgets the running job; its backend call runs on. */
  cancel: () => void;
  forgetCompletion: () => void;
  /** Hands over the answers that came, and forgets them. */
  takeResults: () => R[];
  /** Follows the progress events while the returned function is not called (a shown screen, a running job). */
  follow: () => UnlistenFn;
  /** Back to a fresh page's job: nothing runs, nothing is followed (each unit test starts from it). */
  reset: () => void;
}

export type GenerationJob<R> = StoreApi<GenerationJobState<R>>;

// Tokens are never reused, so an answer of a job from before a reset of the
// store is never taken for the job that runs after it.
let lastToken = 0;

const IDLE: JobFigures = {
  running: false,
  error: null,
  statusMessage: null,
  currentStep: null,
  totalSteps: 0,
  startedAt: null,
  completedAt: null,
};

export function createGenerationJob<R>(rules: GenerationJobRules): GenerationJob<R> {
  return createStore<GenerationJobState<R>>()((set, get) => {
    let clearTimer: ReturnType<typeof setTimeout> | undefined;
    let followers = 0;
    let unlisten: UnlistenFn | undefined;

    const onProgress = (payload: ImagegenProgressPayload | VideogenProgressPayload) => {
      const next: Partial<JobFigures> = { statusMessage: rules.statusOf(payload) };
      if (payload.current_step != null) next.currentStep = payload.current_step;
      if (payload.total_steps != null) next.totalSteps = payload.total_steps;
      if (payload.status === "generating" && get().startedAt === null) next.startedAt = Date.now();
      if (payload.status === "completed") {
        next.completedAt = Date.now();
        if (rules.clearAfterCompletedMs !== undefined) {
          clearTimeout(clearTimer);
          clearTimer = setTimeout(
            () => set({ statusMessage: null, currentStep: null, startedAt: null }),
            rules.clearAfterCompletedMs,
          );
        }
      }
      set(next);
    };

    // One subscription while anyone follows; a reset ends it and forgets
    // the followers from before it.
    let epoch = 0;
    const follow = () => {
      if (followers++ === 0) unlisten = subscribe(rules.event, ({ payload }) => onProgress(payload));
      const mine = epoch;
      let done = false;
      return () => {
        if (done || mine !== epoch) return;
        done = true;
        if (--followers === 0) {
          unlisten?.();
          unlisten = undefined;
        }
      };
    };

    const run = (steps: number, work: () => Promise<R>) => {
      if (get().running) return false;
      const mine = ++lastToken;
      const current = () => get().token === mine;
      // A clear still pending from the previous job must not wipe this one's figures.
      clearTimeout(clearTimer);
      set({
        token: mine,
        error: null,
        running: true,
        startedAt: Date.now(),
        completedAt: null,
        currentStep: 0,
        totalSteps: steps,
      });
      const unfollow = follow();
      void (async () => {
        try {
          const result = await work();
          set((s) => ({ results: [...s.results, result] }));
          if (rules.clearsOnEnd && current()) set({ statusMessage: null });
        } catch (reason) {
          if (current()) {
            if (rules.clearsOnEnd) set({ statusMessage: null, startedAt: null });
            set({ error: errorText(reason) });
          }
        } finally {
          if (current()) set({ running: false });
          unfollow();
        }
      })();
      return true;
    };

    const cancel = () => {
      api.clearComfyuiQueue().catch(() => {});
      set({ token: 0, running: false, error: null, startedAt: null });
      if (rules.clearsOnEnd) set({ statusMessage: null, completedAt: null, currentStep: null });
    };

    return {
      ...IDLE,
      token: 0,
      results: [],
      run,
      cancel,
      forgetCompletion: () => set({ completedAt: null }),
      takeResults: () => {
        const taken = get().results;
        if (taken.length > 0) set({ results: [] });
        return taken;
      },
      follow,
      reset: () => {
        clearTimeout(clearTimer);
        unlisten?.();
        unlisten = undefined;
        followers = 0;
        epoch += 1;
        set({ ...IDLE, token: 0, results: [] });
      },
    };
  });
}

/** A video answer with the parameters it was asked with, which its information line shows. */
export interface VideoResult {
  video: GeneratedVideo;
  figures: VideoFigures;
}

// A progress event without a message shows its status; the last job's
// figures stay for 3 s after it completed.
export const imageJob = createGenerationJob<ImageGenResult>({
  event: "imagegen-progress",
  statusOf: (payload) => payload.message ?? payload.status,
  clearAfterCompletedMs: 3000,
  clearsOnEnd: false,
});

// The status line is the event's message alone, and it goes when the job ends.
export const videoJob = createGenerationJob<VideoResult>({
  event: "videogen-progress",
  statusOf: (payload) => payload.message ?? null,
  clearsOnEnd: true,
});
