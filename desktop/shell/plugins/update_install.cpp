#include "desktop/shell/plugins/update_install.hpp"

#include <optional>

#include "desktop/shell/plugins/update_swap.hpp"
#include "platform/paths.hpp"

namespace tv::shell::updater {

Result<StagedRelease> StagedRelease::create(const std::filesystem::path& target) {
  if (target.empty()) return fail("The path of the running executable is unknown, so the update cannot be installed");
  std::filesystem::path temp = target;
  temp += ".new";
  if (auto old = platform::remove_file(temp); !old)
    return fail_from(old.error(), "Could not remove the old {}", platform::path_to_utf8(temp));
  auto file = platform::TempFile::create_as(temp, target, 0755);
  if (!file) return fail_from(file.error(), "Could not write the update to {}", platform::path_to_utf8(temp));
  return StagedRelease(std::move(*file));
}

Result<void> StagedRelease::write(std::string_view piece) {
  if (auto w = file_.write(piece); !w)
    return fail_from(w.error(), "Could not write the update to {}", platform::path_to_utf8(path()));
  hash_.update(piece);
  return {};
}

Result<StagedRelease> download_release(const std::string& url, const HttpsOptions& options,
                                       const DownloadObserver& observer, const std::filesystem::path& target) {
  auto staged = StagedRelease::create(target);
  if (!staged) return std::unexpected(staged.error());
  std::optional<Error> write_error;
  auto got = https_stream(url, options, observer, [&](std::string_view piece) {
    auto w = staged->write(piece);
    if (!w) write_error = w.error();
    return w.has_value();
  });
  if (write_error) return std::unexpected(*write_error);
  if (!got) return std::unexpected(got.error());
  return staged;
}

Result<void> install_release(StagedRelease& staged, const InstallObserver& reached) {
  const auto passed = [&reached](InstallPoint point) {
    if (reached) reached(point);
  };
  if (auto f = staged.file_.flush(); !f)
    return fail_from(f.error(), "Could not flush {} to disk", platform::path_to_utf8(staged.path()));
  passed(InstallPoint::staged);
#ifdef _WIN32
  // The running file cannot be replaced, only renamed: it becomes the old
  // file in the call that puts the new one in place, so that no moment
  // outside that call leaves the target's name empty.
  const std::filesystem::path old = replaced_path(staged.target());
  if (auto gone = platform::remove_file(old); !gone)
    return fail_from(gone.error(), "Could not remove the old {}", platform::path_to_utf8(old));
  passed(InstallPoint::old_removed);
  auto placed = staged.file_.commit_keeping(old);
#else
  auto placed = staged.file_.commit();
#endif
  if (!placed)
    return fail_from(placed.error(), "Could not put the update in place of {}",
                     platform::path_to_utf8(staged.target()));
  passed(InstallPoint::in_place);
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto staged = StagedRelease::create(target);
  if (!staged) return std::unexpected(staged.error());
  if (auto w = staged->write(bytes); !w) return w;
  return install_release(*staged);
}

}  // namespace tv::shell::updater
