#include "core/models/catalog.hpp"

#include "core/models/download.hpp"
#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "core/util/log.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::models {
namespace {

constexpr const char* kTarget = "tolvanger::models";

// Only a file that is really not there counts as gone: a folder we may not
// read (or a drive not mounted yet) must not cost the user their records.
bool is_gone(const std::string& path) {
  auto info = platform::file_info(platform::path_from_utf8(path));
  return info && !*info;
}

}  // namespace

Result<std::vector<ModelRecord>> list_models(const std::filesystem::path& models_dir) {
  const auto db_path = registry_path(models_dir);
  if (auto db = platform::file_info(db_path); !db || !*db) return std::vector<ModelRecord>{};
  auto registry = ModelRegistry::open(db_path);
  if (!registry) return fail(registry.error());
  auto records = registry->list();
  if (!records) return fail(records.error());
  bool changed = false;
  for (const auto& r : *records) {
    if (r.status != ModelStatus::available || !r.local_path || !is_gone(*r.local_path)) continue;
    if (auto d = registry->mark_deleted(r.id); !d)
      log::warn(kTarget, "Could not mark the missing model {} deleted: {}", r.id, d.error().message());
    else
      changed = true;
  }
  // A download that no process runs any longer (cut off by a crash, a kill
  // or a power cut) shows as failed from the next list on.
  changed = settle_downloads(models_dir, *registry, *records, PartFiles::keep) || changed;
  if (!changed) return records;
  return registry->list();
}

Result<void> delete_model(const std::filesystem::path& models_dir, std::string_view id) {
  // A download still running is stopped first, so that its end never brings
  // the record back; one whose file was whole already completes first.
  stop_download(id);
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
  auto record = registry->get(id);
  if (!record) return fail(record.error());
  if (*record && (*record)->status != ModelStatus::available) {
    // Its file never came: what the download left goes, never a file of
    // that name from elsewhere.
    remove_part_file(models_dir, **record);
  } else if (*record && (*record)->local_path) {
    // Files only: a record never names a folder, and a folder is never removed here.
    if (auto removed = platform::remove_file(platform::path_from_utf8(*(*record)->local_path)); !removed)
      log::debug(kTarget, "Model file of {} not removed: {}", id, removed.error().message());
  }
  return registry->mark_deleted(id);
}

Result<std::string> get_model_wsl_path(const std::filesystem::path& models_dir, std::string_view id) {
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
  auto record = registry->get(id);
  if (!record) return fail(record.error());
  if (!*record) return fail("Model not found");
  // A download's record names its file's place from the start; the file is
  // there only once the download has completed.
  if (!(*record)->local_path || (*record)->status != ModelStatus::available) return fail("Model has no local path");
  return wsl::to_wsl_path(*(*record)->local_path);
}

}  // namespace tv::models
