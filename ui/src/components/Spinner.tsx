import { LoaderCircle } from "lucide-react";
import { useEffect, useState } from "react";

/** How long the panel stays empty before its loader turns up. */
export const SPINNER_GRACE_MS = 500;

/**
 * The full-window loading panel: a turning brand-coloured loader. The panel is
 * the page's first frame, painted before any command has answered, so it is
 * drawn in the surface colour of the panels that replace it rather than
 * leaving the window in the page background until the first screen arrives.
 * The loader joins it only once the wait has lasted SPINNER_GRACE_MS: a
 * spinner that shows and vanishes at once reads as a flicker, and the first
 * frame is quicker to draw without it.
 */
export function FullWindowSpinner() {
  const [waitedLong, setWaitedLong] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setWaitedLong(true), SPINNER_GRACE_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-surface" role="status" aria-label="Loading">
      {waitedLong && <LoaderCircle size={32} className="animate-spin text-brand" aria-hidden="true" />}
    </div>
  );
}
