#pragma once
// Downloading one model file from the hub into the models folder, with live
// progress as "download-progress" events and cancellation from another
// command.
//
// The file is streamed to DEST.part, held by its writer while it is written,
// and renamed to DEST after its last byte is on disk, so a crash, a failure
// or a folder scan during the transfer never sees a half file under the
// model's name, and an earlier complete copy stays until the new one is
// whole. A cancelled or failed transfer removes its .part file; one cut off
// with its process (a kill, a power cut) leaves it unheld, for the next
// command that settles the downloads to find.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/events.hpp"
#include "core/models/hub.hpp"
#include "core/models/model_record.hpp"
#include "core/models/registry.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"
#include "platform/files.hpp"

namespace tv::models {

inline constexpr std::string_view kDownloadCancelled = "Download cancelled";
inline constexpr std::string_view kRequestFailed = "Failed to request model file";
inline constexpr std::string_view kStreamFailed = "Error reading download stream";
inline constexpr std::string_view kAlreadyFinished = "Download already finished";

struct DownloadRequest {
  std::string name;
  std::string hf_repo_id;
  std::string hf_filename;
  ModelType model_type = ModelType::llm;
  bool is_baseline = false;

  bool operator==(const DownloadRequest&) const = default;
  static const json_record::Table<DownloadRequest>& record_table();
  // The command argument: an object (other keys ignored) or the array of the
  // five values in field order.
  [[nodiscard]] static std::expected<DownloadRequest, std::string> from_arg(const Json& value);
  [[nodiscard]] Json to_json() const;
};

struct DownloadProgressPayload {
  std::string model_id;
  double progress = 0.0;  // a fraction, 0 to 1
  std::string status;     // downloading, complete, error, cancelled
  static const json_record::Table<DownloadProgressPayload>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// The downloads running in this process: each model id with what stops it
// and its destination. Guarded by one mutex, never held across a wait.
class ActiveDownloads {
 public:
  // What a stop request found: no download of that id, one that stops now,
  // or one whose file is whole already, which completes whatever is asked.
  enum class Stop { not_running, stopping, finishing };

  // Registers a download; refused (false) when another one writes `dest`.
  [[nodiscard]] bool add(const std::string& id, const std::filesystem::path& dest, std::stop_source stop);
  void remove(const std::string& id);
  // Asks the download of `id` to stop, unless it is finishing.
  Stop request_stop(std::string_view id);
  // The download's own call once its file is whole, before it is put in
  // place: from then on it completes. False when a stop came first.
  [[nodiscard]] bool finish(std::string_view id);
  // Waits until the download of `id` has ended, at most `limit`.
  void wait_ended(std::string_view id, std::chrono::milliseconds limit);
  [[nodiscard]] bool runs(std::string_view id) const;
  // True when a download of this process writes `dest`.
  [[nodiscard]] bool writes(const std::filesystem::path& dest) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::stop_source stop;
    std::filesystem::path dest;
    bool finishing = false;
  };
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Entry, std::less<>> by_id_;
  std::set<std::filesystem::path> dests_;
};

// The process-wide table that download_model and cancel_download share.
ActiveDownloads& ACTIVE_DOWNLOADS();

// Streams {site}/{repo}/resolve/main/{file} into `part` (DEST.part) and puts
// it at DEST once whole, unless `may_finish` (when given) says no then, which
// cancels the download; the progress callback gets the fraction done (never
// above 1) after each piece when the size is known, and 1.0 at the end.
[[nodiscard]] Result<std::filesystem::path> download_hub_file(const HubEndpoints& hub, std::string_view repo_id,
                                                              std::string_view file_name, platform::TempFile part,
                                                              const std::optional<std::string>& token,
                                                              std::stop_token stop,
                                                              const std::function<void(double)>& progress,
                                                              const std::function<bool()>& may_finish = {});

// The whole download: record, events, transfer, final record. The record
// names the file's final path from the start, so that a folder scan never
// takes the file for one of its own, even in the moment between its rename
// into place and the final record.
[[nodiscard]] Result<ModelRecord> download_model(const std::filesystem::path& models_dir, const HubEndpoints& hub,
                                                 const std::optional<std::string>& token,
                                                 const DownloadRequest& request, const EventSink& sink);

// Stops the download of `model_id` if one runs, waits up to `grace` for it
// to end (not at all when none runs), soft-deletes the record, removes what
// its download left and emits "cancelled". A download that has finished
// (its record complete, or its file whole and being put in place) is not
// undone: kAlreadyFinished, the record kept.
[[nodiscard]] Result<void> cancel_download(const std::filesystem::path& models_dir, std::string_view model_id,
                                           const EventSink& sink,
                                           std::chrono::milliseconds grace = std::chrono::milliseconds(500));

// Stops the download of `model_id` if one runs in this process and waits
// until it has ended (it may complete, if its file was whole already).
void stop_download(std::string_view model_id);

// Removes the part file of a record's download that has not completed
// (DEST.part beside the place of its file) when no process holds it; a
// failure is logged.
void remove_part_file(const std::filesystem::path& models_dir, const ModelRecord& record);

// Settles the downloads that no process runs any longer (it was killed, or
// the machine lost power): a record still downloading whose part file no
// process holds becomes error with -1, and with PartFiles::remove_unheld the
// part file of every record not complete goes when no process holds it,
// once its record says so. A record still downloading with no part file is
// left as it is: another process may have just put its file in place.
// Records whose download runs in this process are left alone; a record of
// the same file as one of them was cut off earlier, and that part file is
// the running download's. A failure is logged: what it concerns stays as it
// was, for a later call.
// `records` are what the registry listed a moment ago; true when a record
// changed (a list taken before is out of date then). The form without them
// lists the records itself.
enum class PartFiles { keep, remove_unheld };
[[nodiscard]] bool settle_downloads(const std::filesystem::path& models_dir, ModelRegistry& registry,
                                    const std::vector<ModelRecord>& records, PartFiles parts);
void settle_downloads(const std::filesystem::path& models_dir, ModelRegistry& registry, PartFiles parts);

}  // namespace tv::models
