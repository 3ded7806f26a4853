import { LoaderCircle } from "lucide-react";

/** The full-window loading panel: a turning brand-coloured loader. */
export function FullWindowSpinner() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-zinc-950" role="status" aria-label="Loading">
      <LoaderCircle size={32} className="animate-spin text-brand" aria-hidden="true" />
    </div>
  );
}
