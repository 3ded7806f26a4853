#include "core/models/import_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/models/layout.hpp"
#include "core/models/registry.hpp"
#include "platform/fd.hpp"
#include "platform/os_text.hpp"
#include "core/util/text.hpp"
#include "core/util/uuid.hpp"

namespace tv::models {
namespace {

namespace fs = std::filesystem;

using platform::Fd;

std::uint64_t size_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The last component as a path library that ignores trailing "/" and "."
// components names it; empty for a root, ".." stays "..".
std::string last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != ".") return std::string(last);
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash + 1);
    if (path == "/") return {};
  }
}

Result<void> copy_error(int err) { return fail("Failed to copy file: {}", platform::os_error_text(err)); }

// Copies `source` to a temporary name beside `dest`, then renames it over
// `dest`: a copy that fails midway (a full disk, a source that cannot be
// read) leaves nothing at `dest`, and its temporary file ends in ".part",
// which no scan registers.
Result<void> copy_into_place(const fs::path& source, const fs::path& dest) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return copy_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return copy_error(errno);
  if (S_ISDIR(st.st_mode)) return copy_error(EISDIR);
  std::string tmpl = (dest.parent_path() / ".tolvanger-import-XXXXXX").native() + std::string(kPartialSuffix);
  Fd out(::mkostemps(tmpl.data(), static_cast<int>(kPartialSuffix.size()), O_CLOEXEC));
  if (out.get() < 0) return copy_error(errno);
  auto abandon = [&](int err) {
    ::unlink(tmpl.c_str());
    return copy_error(err);
  };
  std::array<char, 1 << 20> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(errno);
  if (::fdatasync(out.get()) != 0) return abandon(errno);
  if (out.close() != 0) return abandon(errno);
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) return abandon(errno);
  return {};
}

// The same file, by identity: also through a link or a path such as
// "llm/../llm/x".
bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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

struct Walk {
  const std::vector<std::string_view>& extensions;
  ModelType type;
  const std::unordered_set<std::string>& known;
  ModelRegistry& registry;
  std::vector<ModelRecord>& found;
  // Folders already walked, by device and inode: a link back to a parent
  // (or to a folder met before) is not walked again, so every walk ends.
  std::set<std::pair<dev_t, ino_t>>& visited;
};

Result<void> walk_model_folder(const fs::path& folder, Walk& w) {
  struct stat fst {};
  if (::stat(folder.c_str(), &fst) != 0) return fail(platform::os_error_text(errno));
  if (!w.visited.insert({fst.st_dev, fst.st_ino}).second) return {};
  DIR* raw = ::opendir(folder.c_str());
  if (!raw) return fail(platform::os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(platform::os_error_text(errno));
      return {};
    }
    const std::string_view entry_name(e->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    const fs::path entry = folder / std::string(entry_name);
    struct stat st {};
    if (::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto r = walk_model_folder(entry, w); !r) return r;
      continue;
    }
    const auto ext = file_extension(entry_name);
    bool wanted = false;
    for (auto x : w.extensions) wanted = wanted || x == ext;
    if (!wanted) continue;
    std::string local_path = text::utf8_lossy(entry.native());
    if (w.known.contains(known_key(local_path))) continue;
    const std::string file_name = text::is_valid_utf8(entry_name) ? std::string(entry_name) : std::string("unknown");
    auto record = record_for_file(file_name, w.type, size_of(entry), std::move(local_path));
    if (auto r = w.registry.upsert(record); !r) return r;
    w.found.push_back(std::move(record));
  }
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
  const fs::path source{std::string(file_path)};
  struct stat st {};
  if (file_path.find('\0') != std::string_view::npos || ::stat(source.c_str(), &st) != 0)
    return fail("File not found: {}", file_path);
  const std::string file_name = last_component(file_path);
  if (file_name.empty() || file_name == ".." || !text::is_valid_utf8(file_name)) return fail("Invalid filename");
  const fs::path dest_dir = models_dir / std::string(type_folder(type));
  std::error_code ec;
  fs::create_directories(dest_dir, ec);  // a failure shows in the copy
  const fs::path dest = dest_dir / file_name;
  if (!same_file(source, dest))
    if (auto r = copy_into_place(source, dest); !r) return fail(r.error());
  auto record = record_for_file(file_name, type, size_of(dest), text::utf8_lossy(dest.native()));
  auto registry = ModelRegistry::open(registry_path(models_dir));
  if (!registry) return fail(registry.error());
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
  std::unordered_set<std::string> known;
  for (const auto& r : *records)
    if (r.local_path) known.insert(known_key(*r.local_path));

  const std::array<ScanRow, 3> rows = {{{"llm", ModelType::llm, {"gguf"}},
                                        {"image", ModelType::image_gen, {"safetensors", "ckpt"}},
                                        {"video", ModelType::video_gen, {"safetensors", "ckpt"}}}};
  std::vector<ModelRecord> found;
  std::set<std::pair<dev_t, ino_t>> visited;
  for (const auto& row : rows) {
    const fs::path folder = models_dir / std::string(row.folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;
    Walk w{row.extensions, row.type, known, *registry, found, visited};
    if (auto r = walk_model_folder(folder, w); !r) return fail(r.error());
  }
  return found;
}

}  // namespace tv::models
