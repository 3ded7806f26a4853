/*
 * Keeps one executable path behind a mutex, saved from the platform's lookup or given, and uses a
 * copy of it to check or carry out a restart, failing with a message when none was saved.
 */
#include "desktop/shell/process_control.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv::shell {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_saved;

}  // namespace

void save_executable_path() {
  // When the lookup fails nothing is stored, so an earlier saved path stays.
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
  if (auto ok = platform::check_executable(*path); !ok)
    return fail_from(ok.error(), "Cannot restart: {} cannot be executed", platform::path_to_utf8(*path));
  return {};
}

void end_process(int code) {
  // _Exit skips destructors and atexit handlers, so buffered output is flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

Error restart_process() {
  auto path = saved_executable_path();
  if (!path) return Error("Cannot restart: the path of the running executable is unknown");
  Error failed = platform::exec_replace(*path);
  return Error(fmt::format("Cannot restart {}: {}", platform::path_to_utf8(*path), failed.message()));
}

}  // namespace tv::shell
