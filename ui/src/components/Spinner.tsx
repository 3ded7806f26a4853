import { LoaderCircle } from "lucide-react";

/**
 * The full-window loading panel: a turning brand-coloured loader. It is the
 * page's first frame, painted before any command has answered, so it is drawn
 * in the surface colour of the panels that replace it rather than leaving the
 * window in the page background until the first screen arrives.
 */
export function FullWindowSpinner() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-surface" role="status" aria-label="Loading">
      <LoaderCircle size={32} className="animate-spin text-brand" aria-hidden="true" />
    </div>
  );
}
