#pragma once
// Putting a new executable in place of the running one: the release is
// written beside it as it arrives (hashed on the way, so its signature can be
// checked without holding it), and only then put in its place.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/util/minisign.hpp"
#include "desktop/shell/plugins/updater_http.hpp"
#include "platform/files.hpp"

namespace tv::shell::updater {

// The points an install passes, in order: the release whole on disk beside
// the target; (where the running file is kept aside) an earlier update's
// old file removed; the new file in place. A test stops an install there.
enum class InstallPoint { staged, old_removed, in_place };
using InstallObserver = std::function<void(InstallPoint)>;

// A release being written to "<target>.new" beside `target` (mode 0755),
// with the hash that the prehashed signature form signs. A leftover of an
// earlier attempt goes first; the file is created exclusively, so nothing
// someone left there is followed. Dropped before install_release() has put
// it in place, the file is removed.
class StagedRelease {
 public:
  [[nodiscard]] static Result<StagedRelease> create(const std::filesystem::path& target);

  [[nodiscard]] Result<void> write(std::string_view piece);
  // The hash of everything written; called once, when the release is whole.
  [[nodiscard]] minisign::PrehashedHash::Digest hash() { return hash_.finish(); }
  [[nodiscard]] const std::filesystem::path& path() const { return file_.path(); }
  [[nodiscard]] const std::filesystem::path& target() const { return file_.destination(); }

 private:
  friend Result<void> install_release(StagedRelease& staged, const InstallObserver& reached);
  explicit StagedRelease(platform::TempFile file) : file_(std::move(file)) {}

  platform::TempFile file_;
  minisign::PrehashedHash hash_;
};

// Streams the release at `url` (see https_stream) into a StagedRelease
// beside `target`. Nothing is put in place: the caller verifies it first.
[[nodiscard]] Result<StagedRelease> download_release(const std::string& url, const HttpsOptions& options,
                                                     const DownloadObserver& observer,
                                                     const std::filesystem::path& target);

// Flushes the staged release to disk and renames it over its target, so that
// the target is at every moment either the old file or the whole new one. A
// process that runs the old file keeps running it. On Windows, where a
// running file cannot be replaced, the old file takes the name
// "<target>.old" in the same call (TempFile::commit_keeping), after an
// earlier update's old file was removed. On failure the target keeps its
// file and the staged release stays, for another attempt. `reached` hears
// of each point passed.
[[nodiscard]] Result<void> install_release(StagedRelease& staged, const InstallObserver& reached = {});

// `bytes` staged beside `target` and installed by install_release. On
// failure `target` holds what it held and "<target>.new" is gone.
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tv::shell::updater
