#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace tv::platform {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> executable_dir() {
  auto p = executable_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

std::optional<std::filesystem::path> home_dir() { return env_dir("HOME"); }

std::filesystem::path app_data_dir() {
  if (auto d = env_dir("XDG_CONFIG_HOME")) return *d / "tolvanger";
  if (auto h = env_dir("HOME")) return *h / ".config" / "tolvanger";
  return std::filesystem::path(".") / "tolvanger";
}

std::filesystem::path data_dir() {
  if (auto d = env_dir("XDG_DATA_HOME")) return *d / "tolvanger";
  if (auto h = env_dir("HOME")) return *h / ".local" / "share" / "tolvanger";
  return app_data_dir();
}

std::filesystem::path web_data_dir(std::string_view identifier) {
  if (auto d = env_dir("XDG_DATA_HOME")) return *d / identifier;
  if (auto h = env_dir("HOME")) return *h / ".local" / "share" / identifier;
  return std::filesystem::path(".") / identifier;
}

}  // namespace tv::platform
