#include "desktop/shell/plugins/update_swap.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tv::shell::updater {

std::filesystem::path replaced_path(const std::filesystem::path& target) {
  std::filesystem::path old = target;
  old += ".old";
  return old;
}

Result<void> install_aside(const std::filesystem::path& target, const std::function<Result<void>()>& put_in_place) {
  const std::filesystem::path old = replaced_path(target);
  if (auto gone = platform::remove_file(old); !gone)
    return fail("Could not remove the old {}: {}", platform::path_to_utf8(old), gone.error().message());
  std::error_code ec;
  std::filesystem::rename(target, old, ec);
  if (ec) return fail("Could not move {} aside: {}", platform::path_to_utf8(target), ec.message());
  if (auto placed = put_in_place(); !placed) {
    // The running file goes back under its name, so the next start finds it.
    std::error_code back;
    std::filesystem::rename(old, target, back);
    if (back) std::filesystem::copy_file(old, target, back);
    return placed;
  }
  return {};
}

void remove_replaced_executable(const std::filesystem::path& target) {
  // Still running (a second instance) or held: the next start tries again.
  (void)platform::remove_file(replaced_path(target));
}

}  // namespace tv::shell::updater
