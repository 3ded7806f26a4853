#include "desktop/shell/plugins/update_swap.hpp"

#include "platform/files.hpp"

namespace tv::shell::updater {

std::filesystem::path replaced_path(const std::filesystem::path& target) {
  std::filesystem::path old = target;
  old += ".old";
  return old;
}

void remove_replaced_executable(const std::filesystem::path& target) {
  // Still running (a second instance) or held: the next start tries again.
  (void)platform::remove_file(replaced_path(target));
}

}  // namespace tv::shell::updater
