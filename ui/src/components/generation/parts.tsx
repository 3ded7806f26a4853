// Pieces of the generation screens' frame: the heading with its cancel button
// and ComfyUI's health, the Generate button and the empty preview.
import { useQuery } from "@tanstack/react-query";
import { Ban, LoaderCircle, Trash2, WandSparkles, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { api } from "../../lib/api";
import { queryKeys } from "../../lib/queryClient";

/** ComfyUI's health, asked again every 5 s while a generation screen is shown. */
export function useComfyHealth(): boolean {
  const health = useQuery({
    queryKey: queryKeys.comfyuiHealth,
    queryFn: api.checkComfyuiHealth,
    refetchInterval: 5000,
  });
  return health.data === true;
}

export function GenerationHeader({
  title,
  online,
  onCancel,
}: {
  title: string;
  online: boolean;
  onCancel: () => void;
}) {
  return (
    <div className="flex items-center gap-2">
      <h1 className="text-lg font-bold whitespace-nowrap text-white">{title}</h1>
      <button
        type="button"
        title="Cancel generation and free GPU"
        aria-label="Cancel generation and free GPU"
        onClick={onCancel}
        className="rounded p-1 text-zinc-500 hover:bg-surface-hover hover:text-red-400"
      >
        <Ban size={16} aria-hidden="true" />
      </button>
      <span className="ml-auto flex items-center gap-1.5 text-xs text-zinc-400" data-testid="comfyui-health">
        <span className={`h-2 w-2 rounded-full ${online ? "bg-green-500" : "bg-zinc-600"}`} aria-hidden="true" />
        {online ? "ComfyUI" : "Offline"}
      </span>
    </div>
  );
}

export function GenerateButton({
  label,
  running,
  status,
  disabled,
  onClick,
  error,
}: {
  label: string;
  running: boolean;
  status: string | null;
  disabled: boolean;
  onClick: () => void;
  error: string | null;
}) {
  // The column's footer: it stays at the bottom of the controls column
  // while the fields above it scroll, so the action is in view at any
  // window height. It spans the column's padding, and sticks to the
  // column's edge rather than to the padding's inner edge.
  return (
    <div
      className="sticky -bottom-4 -mx-4 -mb-4 border-t border-border bg-surface px-4 pt-3 pb-4"
      data-testid="generate-footer"
    >
      <button
        type="button"
        disabled={disabled}
        onClick={onClick}
        className="flex w-full items-center justify-center gap-2 rounded-lg bg-brand px-4 py-2.5 text-sm font-medium text-white hover:bg-brand-dark disabled:cursor-not-allowed disabled:opacity-50"
      >
        {running ? (
          <>
            <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
            {status ?? "Generating..."}
          </>
        ) : (
          <>
            <WandSparkles size={16} aria-hidden="true" />
            {label}
          </>
        )}
      </button>
      {error !== null && (
        <p className="mt-2 text-sm break-words text-red-400" role="alert" data-testid="generation-error">
          {error}
        </p>
      )}
    </div>
  );
}

export function EmptyPreview({ icon: Icon, text, online }: { icon: LucideIcon; text: string; online: boolean }) {
  return (
    <div className="flex flex-col items-center gap-2 text-center text-zinc-500">
      <Icon size={48} aria-hidden="true" />
      <p>{text}</p>
      {!online && <p className="text-xs text-zinc-600">ComfyUI is offline. Start it from the Dashboard.</p>}
    </div>
  );
}

/** The two columns of a generation screen: the controls at the left, the preview, progress and strip at the right. */
export function GenerationLayout({ controls, children }: { controls: ReactNode; children: ReactNode }) {
  return (
    <div className="flex h-full min-h-0">
      <aside className="flex w-80 shrink-0 flex-col gap-4 overflow-y-auto border-r border-border bg-surface p-4">
        {controls}
      </aside>
      <section className="flex min-w-0 flex-1 flex-col gap-4 p-4">{children}</section>
    </div>
  );
}

/** The red round delete button that shows on a strip tile while it is hovered. */
export function DeleteBadge({ title, onClick }: { title: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={onClick}
      className="absolute -top-1.5 -right-1.5 rounded-full bg-red-600 p-1 text-white opacity-0 group-hover:opacity-100 hover:bg-red-500 focus:opacity-100"
    >
      <Trash2 size={12} aria-hidden="true" />
    </button>
  );
}
