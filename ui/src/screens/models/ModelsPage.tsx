import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CircleCheck, CircleX, Cpu, Download, HardDrive, LoaderCircle, Package, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { PageHeader } from "../../components/PageHeader";
import { api } from "../../lib/api";
import { subscribe } from "../../lib/ipc";
import { usePressHold } from "../../lib/presses";
import { queryKeys } from "../../lib/queryClient";
import type { ModelRecord, ModelType, RecommendedModel } from "../../lib/types";
import {
  downloadingModels,
  downloadPercent,
  formatText,
  installBlocked,
  installedModels,
  installRequest,
  isInstalled,
  percentText,
  recommendationSections,
  sizeText,
  TYPE_LABELS,
  type ProgressMap,
} from "./models";

export function ModelsPage() {
  const client = useQueryClient();
  const refetchModels = useCallback(() => void client.invalidateQueries({ queryKey: queryKeys.models }), [client]);

  const models = useQuery({ queryKey: queryKeys.models, queryFn: api.listModels, refetchInterval: 5000 });
  const hardware = useQuery({ queryKey: queryKeys.hardware, queryFn: api.detectHardware });
  const systemInfo = hardware.data;
  const recommendations = useQuery({
    queryKey: queryKeys.recommendations(systemInfo),
    queryFn: () => api.getRecommendations(systemInfo!),
    enabled: systemInfo !== undefined,
  });

  const [progress, setProgress] = useState<ProgressMap>({});
  // Installs by file name (held until the download has ended), cancels and
  // deletes by model id.
  const installs = usePressHold<string>();
  const cancels = usePressHold<string>();
  const deletes = usePressHold<string>();

  useEffect(() => {
    api.scanModelFolders().then(refetchModels, () => {});
    return subscribe("download-progress", ({ payload }) => {
      setProgress((p) => ({ ...p, [payload.model_id]: payload }));
      if (payload.status === "complete") refetchModels();
    });
  }, [refetchModels]);

  const records = useMemo(() => models.data ?? [], [models.data]);
  const installed = useMemo(() => installedModels(records), [records]);
  const downloading = useMemo(() => downloadingModels(records), [records]);

  const install = (model: RecommendedModel & { hf_filename: string }, type: ModelType) => {
    const file = model.hf_filename;
    if (installBlocked(file, downloading, installs.held)) return;
    installs.press(file, () => api.downloadModel(installRequest(model, type)).then(refetchModels, () => {}));
  };
  const cancel = (id: string) => cancels.press(id, () => api.cancelDownload(id).then(refetchModels, () => {}));
  const remove = (id: string) => deletes.press(id, () => api.deleteModel(id).then(refetchModels, () => {}));

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Models" />
      <div className="flex-1 space-y-8 overflow-y-auto p-6">
        <section aria-label="Recommended for Your Hardware">
          <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold text-white">
            <Cpu size={20} className="text-brand" aria-hidden="true" />
            Recommended for Your Hardware
            {recommendations.data && (
              <span className="rounded-full bg-brand/20 px-2 py-0.5 text-xs font-medium text-brand">
                {recommendations.data.tier} tier
              </span>
            )}
          </h2>
          {!recommendations.data ? (
            <p className="flex items-center text-sm text-zinc-400">
              <LoaderCircle size={16} className="animate-spin" aria-hidden="true" /> Detecting hardware...
            </p>
          ) : (
            <div className="space-y-6">
              {recommendationSections(recommendations.data).map(({ heading, type, model }) => (
                <div key={type}>
                  <h3 className="mb-2 text-sm font-medium text-zinc-300">{heading}</h3>
                  <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
                    <RecommendationCard
                      model={model}
                      listKnown={!models.isPending}
                      installed={isInstalled(model, installed)}
                      blocked={!!model.hf_filename && installBlocked(model.hf_filename, downloading, installs.held)}
                      onInstall={(m) => install(m, type)}
                    />
                  </div>
                </div>
              ))}
            </div>
          )}
        </section>

        {downloading.length > 0 && (
          <section aria-label="Downloading">
            <h2 className="mb-4 text-lg font-semibold text-white">Downloading</h2>
            <ul className="space-y-3">
              {downloading.map((r) => (
                <DownloadRow
                  key={r.id}
                  record={r}
                  percent={downloadPercent(r, progress)}
                  cancelling={cancels.held.has(r.id)}
                  onCancel={() => cancel(r.id)}
                />
              ))}
            </ul>
          </section>
        )}

        <section aria-label="Installed">
          <h2 className="mb-4 text-lg font-semibold text-white">Installed ({installed.length})</h2>
          {models.isPending ? (
            <p className="flex items-center text-sm text-zinc-400">
              <LoaderCircle size={16} className="animate-spin" aria-hidden="true" /> Loading...
            </p>
          ) : installed.length === 0 ? (
            <div className="flex flex-col items-center gap-2 rounded-lg border border-border p-8 text-sm text-zinc-400">
              <Package size={32} aria-hidden="true" />
              No models installed yet. Use the recommendations above.
            </div>
          ) : (
            <ul className="space-y-2">
              {installed.map((r) => (
                <InstalledModelRow
                  key={r.id}
                  record={r}
                  deleting={deletes.held.has(r.id)}
                  onDelete={() => remove(r.id)}
                />
              ))}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}

function RecommendationCard({
  model,
  listKnown,
  installed,
  blocked,
  onInstall,
}: {
  model: RecommendedModel;
  /** Until the registry's list first answers, nobody knows whether the model is installed or downloading. */
  listKnown: boolean;
  installed: boolean;
  blocked: boolean;
  onInstall: (m: RecommendedModel & { hf_filename: string }) => void;
}) {
  const file = model.hf_filename;
  if (!file) return null;
  return (
    <div
      className="flex items-center justify-between gap-4 rounded-lg border border-border bg-surface p-4"
      data-testid={`recommendation-${file}`}
    >
      <div className="min-w-0">
        <div className="font-medium text-white">{model.name}</div>
        <div className="text-sm text-zinc-400">{model.description}</div>
        <div className="mt-1 text-xs text-zinc-500">{model.size_gb} GB download</div>
      </div>
      {!listKnown ? (
        <LoaderCircle
          size={16}
          className="shrink-0 animate-spin text-zinc-500"
          role="status"
          aria-label="Checking installed models"
        />
      ) : installed ? (
        <span className="flex shrink-0 items-center gap-1 text-sm text-green-400">
          <CircleCheck size={16} aria-hidden="true" />
          Installed
        </span>
      ) : (
        <button
          type="button"
          disabled={blocked}
          onClick={() => onInstall({ ...model, hf_filename: file })}
          className="flex shrink-0 items-center gap-1 rounded-lg bg-brand px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-dark disabled:cursor-not-allowed disabled:opacity-50"
        >
          <Download size={16} aria-hidden="true" />
          Install
        </button>
      )}
    </div>
  );
}

function DownloadRow({
  record,
  percent,
  cancelling,
  onCancel,
}: {
  record: ModelRecord;
  percent: number;
  cancelling: boolean;
  onCancel: () => void;
}) {
  return (
    <li className="rounded-lg border border-border bg-surface p-4" data-testid="download-row" data-model-id={record.id}>
      <div className="flex items-center justify-between gap-4">
        <span className="truncate text-sm text-white">{record.name}</span>
        <div className="flex shrink-0 items-center gap-2">
          <span className="text-sm text-zinc-300" data-testid="download-percent">
            {percentText(percent)}
          </span>
          <button
            type="button"
            title="Cancel download"
            aria-label="Cancel download"
            disabled={cancelling}
            onClick={onCancel}
            className="text-zinc-400 hover:text-red-400 disabled:cursor-not-allowed disabled:opacity-50"
          >
            <CircleX size={18} aria-hidden="true" />
          </button>
        </div>
      </div>
      <div className="mt-2 h-1 overflow-hidden rounded-full bg-zinc-800">
        <div className="h-full bg-brand transition-[width] duration-300" style={{ width: `${percent}%` }} />
      </div>
    </li>
  );
}

function InstalledModelRow({
  record,
  deleting,
  onDelete,
}: {
  record: ModelRecord;
  deleting: boolean;
  onDelete: () => void;
}) {
  const size = sizeText(record.size_bytes);
  const format = formatText(record.format);
  return (
    <li
      className="group flex items-center gap-3 rounded-lg border border-border bg-surface p-3 hover:bg-surface-hover"
      data-testid={`installed-${record.id}`}
    >
      <HardDrive size={20} className="shrink-0 text-zinc-400" aria-hidden="true" />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate text-sm text-white">{record.name}</span>
          <span className="rounded bg-zinc-800 px-1.5 py-0.5 text-[10px] text-zinc-300">
            {TYPE_LABELS[record.model_type]}
          </span>
          {record.is_baseline && (
            <span className="rounded bg-green-500/20 px-1.5 py-0.5 text-[10px] text-green-400">Baseline</span>
          )}
        </div>
        <div className="text-xs text-zinc-500" data-testid="model-size">
          {size} {format}
        </div>
      </div>
      <button
        type="button"
        aria-label={`Delete ${record.name}`}
        title="Delete model"
        disabled={deleting}
        onClick={onDelete}
        className="text-zinc-400 opacity-0 group-hover:opacity-100 hover:text-red-400 focus:opacity-100 disabled:cursor-not-allowed disabled:opacity-50"
      >
        <Trash2 size={16} aria-hidden="true" />
      </button>
    </li>
  );
}
