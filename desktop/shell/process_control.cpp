#include "desktop/shell/process_control.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace tv::shell {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_saved;

}  // namespace

void save_executable_path() {
  if (auto p = platform::executable_path()) save_executable_path(*p);
}

void save_executable_path(std::filesystem::path path) {
  std::lock_guard lock(g_mutex);
  g_saved = std::move(path);
}

std::optional<std::filesystem::path> saved_executable_path() {
  std::lock_guard lock(g_mutex);
  return g_saved;
}

Result<void> check_restartable() {
  auto path = saved_executable_path();
  if (!path) return fail("Cannot restart: the path of the running executable is unknown");
  if (::access(path->c_str(), X_OK) != 0)
    return fail("Cannot restart: {} cannot be executed: {}", path->string(), std::strerror(errno));
  return {};
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

Error restart_process() {
  auto path = saved_executable_path();
  if (!path) return Error("Cannot restart: the path of the running executable is unknown");
  std::fflush(nullptr);
  // Descriptors of this run (the web view's sockets, listening ports) must
  // not leak into the next one. Marked close-on-exec rather than closed, so
  // nothing is lost should the exec fail.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  std::string exe = path->string();
  char* argv[] = {exe.data(), nullptr};
  ::execv(exe.c_str(), argv);
  return Error(fmt::format("Cannot restart {}: {}", exe, std::strerror(errno)));
}

}  // namespace tv::shell
