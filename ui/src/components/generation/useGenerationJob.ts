// A generation screen's view of its job, which lives in the page's job store
// (stores/generationJobs.ts) rather than in the screen: while the screen is
// shown it follows the progress events, and every answer of the job, also one
// that came while the screen was away, goes to `onResult` once.
import { useEffect, useRef } from "react";
import { useStore } from "zustand";
import type { GenerationJob } from "../../stores/generationJobs";

export function useGenerationJob<R>(job: GenerationJob<R>, onResult: (result: R) => void) {
  const state = useStore(job);
  const onResultRef = useRef(onResult);
  onResultRef.current = onResult;

  useEffect(() => job.getState().follow(), [job]);

  const { results } = state;
  useEffect(() => {
    if (results.length === 0) return;
    for (const result of job.getState().takeResults()) onResultRef.current(result);
  }, [job, results]);

  return state;
}
