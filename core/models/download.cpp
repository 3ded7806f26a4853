#include "core/models/download.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "core/util/http.hpp"
#include "core/util/json_record.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/uuid.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;
namespace jr = json_record;

constexpr const char* kTarget = "tolvanger::models";

// ---- The partial file ----------------------------------------------------

// DEST.part, open for writing and held; removed when dropped before its
// commit, which renames it onto DEST once its bytes are on disk. A part file
// that another process holds is that process's download of the same file,
// never touched; a leftover of an earlier run that was cut off is replaced,
// never resumed.
Result<platform::TempFile> create_part(const fs::path& dest, std::string_view shown_name) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto part = platform::TempFile::create_held(partial_path(dest), dest, 0644);
  if (!part) return fail(std::move(part.error()));
  if (!*part) return fail("Download already in progress: {}", shown_name);
  return std::move(**part);
}

void emit(const EventSink& sink, const std::string& id, double progress, std::string_view status) {
  if (sink) sink(events::download_progress, DownloadProgressPayload{id, progress, std::string(status)}.to_json());
}

// A hub file name that lands in its type folder under that very name, on
// Windows as on Linux.
bool valid_file_name(std::string_view name) { return safe_hub_path(name) && stays_inside(name) && portable_name(name); }

// Where a download of the hub file `file_name` puts it: under that name in
// its type folder.
fs::path destination(const fs::path& models_dir, ModelType type, std::string_view file_name) {
  return models_dir / type_folder(type) / platform::path_from_utf8(file_name);
}

// Where a record's download puts its file: the record's path or, for a
// record written without one while it downloaded, its hub file name in its
// type folder. None for a name that has no safe place.
std::optional<fs::path> destination_of(const fs::path& models_dir, const ModelRecord& r) {
  if (r.local_path) return platform::path_from_utf8(*r.local_path);
  if (!r.hf_filename || !valid_file_name(*r.hf_filename)) return std::nullopt;
  return destination(models_dir, r.model_type, *r.hf_filename);
}

// Marks a record failed whose download was cut off; false when that could
// not be written, which leaves it for a later call.
bool mark_interrupted(ModelRegistry& registry, const ModelRecord& r) {
  if (auto marked = registry.mark_failed(r.id); !marked) {
    log::warn(kTarget, "Interrupted download {} not marked failed: {}", r.id, marked.error().message());
    return false;
  }
  log::info(kTarget, "Download {} was interrupted", r.id);
  return true;
}

}  // namespace

const jr::Table<DownloadRequest>& DownloadRequest::record_table() {
  static const jr::Table<DownloadRequest> t("DownloadRequest",
                                            {
                                                {"name", jr::member(&DownloadRequest::name)},
                                                {"hf_repo_id", jr::member(&DownloadRequest::hf_repo_id)},
                                                {"hf_filename", jr::member(&DownloadRequest::hf_filename)},
                                                {"model_type", jr::member(&DownloadRequest::model_type)},
                                                {"is_baseline", jr::member(&DownloadRequest::is_baseline)},
                                            });
  return t;
}

std::expected<DownloadRequest, std::string> DownloadRequest::from_arg(const Json& value) {
  return record_table().read_arg(value);
}

Json DownloadRequest::to_json() const { return record_table().to_json(*this); }

const jr::Table<DownloadProgressPayload>& DownloadProgressPayload::record_table() {
  static const jr::Table<DownloadProgressPayload> t("DownloadProgressPayload",
                                                    {
                                                        {"model_id", jr::member(&DownloadProgressPayload::model_id)},
                                                        {"progress", jr::member(&DownloadProgressPayload::progress)},
                                                        {"status", jr::member(&DownloadProgressPayload::status)},
                                                    });
  return t;
}

bool ActiveDownloads::add(const std::string& id, const fs::path& dest, std::stop_source stop) {
  const std::lock_guard lock(mutex_);
  if (dests_.contains(dest) || by_id_.contains(id)) return false;
  dests_.insert(dest);
  by_id_.emplace(id, Entry{std::move(stop), dest});
  return true;
}

void ActiveDownloads::remove(const std::string& id) {
  {
    const std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    dests_.erase(it->second.dest);
    by_id_.erase(it);
  }
  ended_.notify_all();
}

ActiveDownloads::Stop ActiveDownloads::request_stop(std::string_view id) {
  const std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Stop::not_running;
  if (it->second.finishing) return Stop::finishing;
  it->second.stop.request_stop();
  return Stop::stopping;
}

bool ActiveDownloads::finish(std::string_view id) {
  const std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || it->second.stop.stop_requested()) return false;
  it->second.finishing = true;
  return true;
}

void ActiveDownloads::wait_ended(std::string_view id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [&] { return !by_id_.contains(id); });
}

bool ActiveDownloads::runs(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  return by_id_.contains(id);
}

bool ActiveDownloads::writes(const fs::path& dest) const {
  const std::lock_guard lock(mutex_);
  return dests_.contains(dest);
}

std::size_t ActiveDownloads::size() const {
  const std::lock_guard lock(mutex_);
  return by_id_.size();
}

ActiveDownloads& ACTIVE_DOWNLOADS() {
  static ActiveDownloads table;
  return table;
}

Result<fs::path> download_hub_file(const HubEndpoints& hub, std::string_view repo_id, std::string_view file_name,
                                   platform::TempFile part, const std::optional<std::string>& token,
                                   std::stop_token stop, const std::function<void(double)>& progress,
                                   const std::function<bool()>& may_finish) {
  if (!safe_hub_path(repo_id) || !valid_file_name(file_name)) return fail("Invalid model file name");
  const fs::path dest = part.destination();
  http::Headers headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);

  std::optional<Error> write_error;
  bool started = false;
  // The HTTP stream hands over pieces of 16 KiB; they reach the file in
  // stretches of a mebibyte, a system call each instead of one per piece.
  constexpr std::size_t kWriteStretch = 1 << 20;
  std::string pending;
  const auto write_pending = [&]() -> bool {
    if (pending.empty()) return true;
    auto w = part.write(pending);
    pending.clear();
    if (!w) write_error = w.error();
    return w.has_value();
  };
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  http::BodyStream body{
      .started =
          [&](std::optional<std::uint64_t> length) {
            total = length.value_or(0);
            started = true;
          },
      .piece =
          [&](std::string_view piece) {
            if (write_error || stop.stop_requested()) return false;
            if (pending.size() + piece.size() > kWriteStretch && !write_pending()) return false;
            if (piece.size() >= kWriteStretch) {
              if (auto w = part.write(piece); !w) {
                write_error = w.error();
                return false;
              }
            } else {
              pending.append(piece);
            }
            downloaded += piece.size();
            if (total != 0 && progress)
              progress(std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(total)));
            return true;
          },
  };
  const http::Client client;
  // No time-out for the whole (a file takes as long as it needs), but a
  // stream that delivers nothing for two minutes has broken off.
  auto r = client.fetch(http::Request{
      .url = fmt::format("{}/{}/resolve/main/{}", hub.site, text::percent_encode(repo_id, text::kPathKept),
                         text::percent_encode(file_name, text::kPathKept)),
      .headers = std::move(headers),
      .stall = std::chrono::seconds(120),
      .max_redirects = 10,
      .https_or_origin = plain_origin(hub),
      // Written to the part file as it comes, however large the model is.
      .max_bytes = http::BodyCap::unbounded(),
      .stream = std::move(body),
      .stop = stop,
      .buffer_size = 256 * 1024});
  if (stop.stop_requested()) return fail(std::string(kDownloadCancelled));  // drops (removes) the part file
  if (write_error) return fail(*write_error);
  if (!r) {
    // The shown text says whether an answer had begun; libcurl's reason is
    // kept below it for the log.
    const std::string_view shown = r.error().status ? kStreamFailed : kRequestFailed;
    return fail(Error(std::move(r.error().detail)).context(std::string(shown)));
  }
  if (r->status < 200 || r->status >= 300) {
    const auto phrase = http::reason_phrase(r->status);
    return fail("Download failed with status {}: {}", http::status_text(r->status), phrase.value_or("unknown"));
  }
  if (!started) return fail(std::string(kStreamFailed));
  if (total != 0 && downloaded != total) return fail(std::string(kStreamFailed));
  if (!write_pending()) return fail(*write_error);
  if (may_finish && !may_finish()) return fail(std::string(kDownloadCancelled));  // drops (removes) the part file
  if (auto c = part.commit(); !c) return fail(c.error());
  if (progress) progress(1.0);
  return dest;
}

Result<ModelRecord> download_model(const fs::path& models_dir, const HubEndpoints& hub,
                                   const std::optional<std::string>& token, const DownloadRequest& request,
                                   const EventSink& sink) {
  // Names from outside are checked before anything is written or sent.
  if (!safe_hub_path(request.hf_repo_id)) return fail("Invalid repository id: {}", request.hf_repo_id);
  if (!valid_file_name(request.hf_filename)) return fail("Invalid model file name: {}", request.hf_filename);

  const fs::path dest_dir = models_dir / type_folder(request.model_type);
  const fs::path dest = destination(models_dir, request.model_type, request.hf_filename);
  const std::string id = new_uuid_v4();
  const fs::path db = registry_path(models_dir);
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (!ec) fs::create_directories(db.parent_path(), ec);
  if (ec) return fail(ec.message());

  std::stop_source stop;
  if (!ACTIVE_DOWNLOADS().add(id, dest, stop)) return fail("Download already in progress: {}", request.hf_filename);
  struct Unregister {
    const std::string& id;
    ~Unregister() { ACTIVE_DOWNLOADS().remove(id); }
  } unregister{id};
  // Another process's download of the same file is refused as one of ours is.
  auto part = create_part(dest, request.hf_filename);
  if (!part) return fail(part.error());

  auto registry = ModelRegistry::open(db);
  if (!registry) return fail(registry.error());
  // A download of this file that an earlier run left unfinished is over now.
  settle_downloads(models_dir, *registry, PartFiles::remove_unheld);
  ModelRecord record{.id = id,
                     .name = request.name,
                     .hf_repo_id = request.hf_repo_id,
                     .hf_filename = request.hf_filename,
                     .model_type = request.model_type,
                     .format = format_for_extension(file_extension(
                         platform::path_to_utf8(platform::path_from_utf8(request.hf_filename).filename()))),
                     .size_bytes = std::nullopt,
                     .local_path = platform::path_to_utf8(dest),
                     .status = ModelStatus::downloading,
                     .download_pct = 0.0,
                     .is_baseline = request.is_baseline};
  if (auto r = registry->upsert(record); !r) return fail(r.error());
  emit(sink, id, 0.0, "downloading");

  // A failure stores "error" with -1 (a cancelled record stays deleted).
  auto failed = [&](Error e) -> Result<ModelRecord> {
    emit(sink, id, 0.0, "error");
    if (auto r = registry->mark_failed(id); !r) log::warn(kTarget, "download {}: {}", id, r.error().full());
    return std::unexpected(std::move(e));
  };
  // Once the file is whole it completes, unless a cancel came first or its
  // record was deleted meanwhile (by another process): a deleted record stays
  // deleted and its file never appears.
  const auto may_finish = [&] {
    auto still = registry->get(id);
    if (still && !*still) return false;
    return ACTIVE_DOWNLOADS().finish(id);
  };

  auto path = download_hub_file(
      hub, request.hf_repo_id, request.hf_filename, std::move(*part), token, stop.get_token(),
      [&](double p) { emit(sink, id, p, p >= 1.0 ? "complete" : "downloading"); }, may_finish);
  if (!path) return failed(path.error());

  record.size_bytes = 0;
  if (auto size = fs::file_size(*path, ec); !ec) record.size_bytes = size;
  record.status = ModelStatus::available;
  record.download_pct = 1.0;
  if (auto r = registry->upsert(record); !r) return failed(r.error());
  emit(sink, id, 1.0, "complete");
  return record;
}

// The transfer notices a stop at once; its last record write may wait on
// the database's busy time-out.
constexpr std::chrono::seconds kEndLimit(30);

void stop_download(std::string_view model_id) {
  if (ACTIVE_DOWNLOADS().request_stop(model_id) != ActiveDownloads::Stop::not_running)
    ACTIVE_DOWNLOADS().wait_ended(model_id, kEndLimit);
}

Result<void> cancel_download(const fs::path& models_dir, std::string_view model_id, const EventSink& sink,
                             std::chrono::milliseconds grace) {
  switch (ACTIVE_DOWNLOADS().request_stop(model_id)) {
    case ActiveDownloads::Stop::finishing:
      // It completes: its record says so once it has ended.
      ACTIVE_DOWNLOADS().wait_ended(model_id, kEndLimit);
      break;
    case ActiveDownloads::Stop::stopping: ACTIVE_DOWNLOADS().wait_ended(model_id, grace); break;
    case ActiveDownloads::Stop::not_running: break;
  }
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
  auto record = registry->get(model_id);
  if (!record) return fail(record.error());
  if (*record && (*record)->status == ModelStatus::available) return fail(std::string(kAlreadyFinished));
  if (auto r = registry->mark_deleted(model_id); !r) return fail(r.error());
  if (*record) remove_part_file(models_dir, **record);
  emit(sink, std::string(model_id), 0.0, "cancelled");
  return {};
}

void remove_part_file(const fs::path& models_dir, const ModelRecord& record) {
  if (record.status == ModelStatus::available) return;
  const auto dest = destination_of(models_dir, record);
  if (!dest) return;
  if (auto r = platform::remove_unheld(partial_path(*dest)); !r)
    log::warn(kTarget, "Part file of {} not removed: {}", record.id, r.error().message());
}

namespace {

// Settles one record's download, as settle_downloads says; true when its
// record changed.
bool settle(const fs::path& models_dir, ModelRegistry& registry, const ModelRecord& r, PartFiles parts) {
  // A failed download's part file matters only when it is to go.
  const bool failed = r.status == ModelStatus::error && parts == PartFiles::remove_unheld;
  if ((r.status != ModelStatus::downloading && !failed) || ACTIVE_DOWNLOADS().runs(r.id)) return false;
  const auto dest = destination_of(models_dir, r);
  // The part file that a download of this process writes now is its own.
  if (!dest || ACTIVE_DOWNLOADS().writes(*dest))
    return r.status == ModelStatus::downloading && mark_interrupted(registry, r);
  // Only a part file nobody holds tells of a download cut off. None at all
  // may be one whose file has just been put in place by another process,
  // which is about to write its final record.
  const fs::path part = partial_path(*dest);
  auto hold = platform::writer_hold(part);
  if (!hold) {
    log::warn(kTarget, "Part file of {} not looked at: {}", r.id, hold.error().message());
    return false;
  }
  if (*hold != platform::Hold::unheld) return false;
  // Marked first: a part file that stays (the mark failed) shows it again.
  const bool downloading = r.status == ModelStatus::downloading;
  if (downloading && !mark_interrupted(registry, r)) return false;
  if (parts == PartFiles::remove_unheld)
    if (auto removed = platform::remove_unheld(part); !removed)
      log::warn(kTarget, "Part file of {} not removed: {}", r.id, removed.error().message());
  return downloading;
}

}  // namespace

bool settle_downloads(const fs::path& models_dir, ModelRegistry& registry, const std::vector<ModelRecord>& records,
                      PartFiles parts) {
  bool changed = false;
  for (const auto& r : records) changed = settle(models_dir, registry, r, parts) || changed;
  return changed;
}

void settle_downloads(const fs::path& models_dir, ModelRegistry& registry, PartFiles parts) {
  auto records = registry.list();
  if (!records) {
    log::warn(kTarget, "Unfinished downloads not looked at: {}", records.error().message());
    return;
  }
  (void)settle_downloads(models_dir, registry, *records, parts);
}

}  // namespace tv::models
