#include "core/models/import_scan.hpp"

#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/models/download.hpp"
#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/util/uuid.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;

using platform::FileId;
using platform::FileKind;

constexpr const char* kTarget = "tolvanger::models";

// An import copies under this name in the type folder and renames at the end:
// its extension is "part", which no scan registers, and a copy that was cut
// off is found by it later (see remove_stale_imports).
const platform::TempName kImportTemp{".tolvanger-import-", std::string(kPartialSuffix)};

std::uint64_t size_of(const fs::path& p) {
  auto info = platform::file_info(p);
  return info && *info ? (*info)->size : 0;
}

std::optional<FileId> id_of(const fs::path& p) {
  auto info = platform::file_info(p);
  if (!info || !*info) return std::nullopt;
  return (*info)->id;
}

void remove_stale_imports(const fs::path& type_dir) { platform::remove_stale_temporaries(type_dir, kImportTemp); }

// The file name of `path` as this platform's file system reads it (on
// Windows a backslash separates as "/" does; elsewhere it is part of a
// name), trailing separators and "." components left out: "x/." and "x/"
// name x. Empty for a root or a bare drive ("/", "C:\", "C:"); ".." stays "..".
fs::path file_name_of(fs::path path) {
  for (;;) {
    fs::path name = path.filename();
    if (!name.empty() && name != ".") return name;
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return {};
    path = std::move(parent);
  }
}

std::string known_key(std::string_view path) {
  std::string k(path);
  for (auto& c : k)
    if (c == '/') c = '\\';
  return k;
}

struct ScanRow {
  std::string_view folder;
  ModelType type;
  std::vector<std::string_view> extensions;
};

const std::array<ScanRow, 3> kRows = {{{"llm", ModelType::llm, {"gguf"}},
                                       {"image", ModelType::image_gen, {"safetensors", "ckpt"}},
                                       {"video", ModelType::video_gen, {"safetensors", "ckpt"}}}};

// Where a folder link may not lead a walk: into a type folder (another
// type's files would take this type, and the walk's own folder is walked
// anyway), or onto the models folder or a folder above it (which hold the
// type folders).
struct Barriers {
  std::set<FileId> type_folders;
  std::set<FileId> models_and_above;
};

Barriers barriers_of(const fs::path& models_dir) {
  Barriers b;
  for (const auto& row : kRows)
    if (auto id = id_of(models_dir / row.folder)) b.type_folders.insert(*id);
  if (auto real = platform::real_path(models_dir))
    for (fs::path p = *real;; p = p.parent_path()) {
      if (auto id = id_of(p)) b.models_and_above.insert(*id);
      if (p == p.parent_path()) break;
    }
  return b;
}

// True when the folder a link leads to lies in a type folder, or is the
// models folder or a folder above it.
bool link_crosses_barrier(const fs::path& link, const Barriers& b) {
  auto real = platform::real_path(link);
  if (!real) return true;  // gone or unreachable since it was looked at
  if (auto id = id_of(*real); !id || b.models_and_above.contains(*id)) return true;
  for (fs::path p = *real;; p = p.parent_path()) {
    if (auto id = id_of(p); id && b.type_folders.contains(*id)) return true;
    if (p == p.parent_path()) return false;
  }
}

struct Walk {
  const std::vector<std::string_view>& extensions;
  ModelType type;
  const std::unordered_set<std::string>& known;
  ModelRegistry& registry;
  std::vector<ModelRecord>& found;
  const Barriers& barriers;
  // The folders this walk has entered, by identity, and those it must not
  // enter (the other type folders, the models folder and those above it):
  // a link back to a parent, or to a folder met before, is not walked
  // again, so every walk ends.
  std::set<FileId> visited;
};

Result<void> walk_model_folder(const fs::path& folder, Walk& w) {
  auto info = platform::file_info(folder);
  if (!info) return fail(info.error());
  if (!*info) return {};  // gone since it was listed
  if (!w.visited.insert((*info)->id).second) return {};
  auto entries = platform::list_folder(folder);
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries) {
    const fs::path entry = folder / platform::path_from_utf8(e.name);
    bool folder_entry = e.kind == FileKind::directory;
    if (e.kind == FileKind::link) {
      auto target = platform::file_info(entry);
      folder_entry = target && *target && (*target)->kind == FileKind::directory;
      if (folder_entry && link_crosses_barrier(entry, w.barriers)) continue;
    }
    if (!folder_entry) {
      const auto ext = file_extension(e.name);
      bool wanted = false;
      for (auto x : w.extensions) wanted = wanted || x == ext;
      if (!wanted) continue;
    }
    // A path that is not text cannot be recorded as the file's path (nor
    // found again by it): such a file, or a folder of them, is left out.
    std::string local_path = platform::path_to_utf8(entry);
    if (!e.exact_name || !text::is_valid_utf8(local_path)) {
      log::warn(kTarget, "Skipped, its name is not UTF-8 text: {}", text::utf8_lossy(local_path));
      continue;
    }
    if (folder_entry) {
      if (auto r = walk_model_folder(entry, w); !r) return r;
      continue;
    }
    if (w.known.contains(known_key(local_path))) continue;
    auto record = record_for_file(e.name, w.type, size_of(entry), std::move(local_path));
    if (auto r = w.registry.upsert(record); !r) return r;
    w.found.push_back(std::move(record));
  }
  return {};
}

}  // namespace

ModelRecord record_for_file(std::string_view file_name, ModelType type, std::uint64_t size, std::string local_path) {
  const auto ext = file_extension(file_name);
  ModelRecord r;
  r.id = new_uuid_v4();
  r.name = display_name(file_name, ext);
  r.hf_filename = std::string(file_name);
  r.model_type = type;
  r.format = format_for_extension(ext);
  r.size_bytes = size;
  r.local_path = std::move(local_path);
  r.status = ModelStatus::available;
  r.download_pct = 1.0;
  r.is_baseline = false;
  return r;
}

Result<ModelRecord> import_model(const fs::path& models_dir, std::string_view file_path, ModelType type) {
  const fs::path source = platform::path_from_utf8(file_path);
  auto source_info = platform::file_info(source);
  if (!source_info || !*source_info) return fail("File not found: {}", file_path);
  const fs::path name = file_name_of(source);
  const std::string file_name = platform::path_to_utf8(name);
  if (name.empty() || name == ".." || !text::is_valid_utf8(file_name)) return fail("Invalid filename");
  const fs::path dest_dir = models_dir / type_folder(type);
  std::error_code ec;
  fs::create_directories(dest_dir, ec);  // a failure shows in the copy
  remove_stale_imports(dest_dir);
  const fs::path dest = dest_dir / name;
  // The same file, by identity: also through a link or a path such as
  // "llm/../llm/x", which a copy would truncate.
  if (source != dest && !platform::same_file(source, dest))
    if (auto r = platform::copy_file_atomic(source, dest, kImportTemp); !r)
      return fail_from(r.error(), "Failed to copy file");
  auto record = record_for_file(file_name, type, size_of(dest), text::utf8_lossy(platform::path_to_utf8(dest)));
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
  settle_downloads(models_dir, *registry, PartFiles::remove_unheld);
  if (auto r = registry->upsert(record); !r) return fail(r.error());
  return record;
}

Result<std::vector<ModelRecord>> scan_model_folders(const fs::path& models_dir) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);  // a failure shows in the open
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
  auto records = registry->list();
  if (!records) return fail(records.error());
  if (settle_downloads(models_dir, *registry, *records, PartFiles::remove_unheld)) {
    records = registry->list();
    if (!records) return fail(records.error());
  }
  std::unordered_set<std::string> known;
  // A download's record names its file from the start, so the file is never
  // registered twice, even between its rename into place and its final
  // record; a failed download's file never came, and the name is free.
  for (const auto& r : *records)
    if (r.local_path && r.status != ModelStatus::error) known.insert(known_key(*r.local_path));

  const Barriers barriers = barriers_of(models_dir);
  std::vector<ModelRecord> found;
  for (const auto& row : kRows) {
    const fs::path folder = models_dir / row.folder;
    const auto id = id_of(folder);
    if (!id) continue;
    remove_stale_imports(folder);
    Walk w{row.extensions, row.type, known, *registry, found, barriers, barriers.models_and_above};
    for (const auto& other : barriers.type_folders)
      if (other != *id) w.visited.insert(other);
    if (auto r = walk_model_folder(folder, w); !r) return fail(r.error());
  }
  return found;
}

}  // namespace tv::models
