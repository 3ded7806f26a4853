import { useCallback, useRef } from "react";

/**
 * One token per generation job. Cancelling on screen does not withdraw the
 * backend call, so its late answer must be told apart from a newer job's:
 * a late result may still be shown, but only the current job's end or error
 * may change the running state.
 */
export function useJobToken() {
  const current = useRef(0);
  const start = useCallback(() => ++current.current, []);
  const cancel = useCallback(() => {
    current.current += 1;
  }, []);
  const isCurrent = useCallback((token: number) => token === current.current, []);
  return { start, cancel, isCurrent };
}
