#include "core/config/app_config.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/util/json_file.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "platform/paths.hpp"

namespace tv {
namespace {

constexpr const char* kTarget = "tolvanger::config";

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':';
}

json_record::File<AppConfig> config_file() { return {AppConfig::path(), json_record::kConfigFile}; }

// Held by every write of the file, and by store_found_distro from its
// re-read to its write, so that it never puts an older copy over a save that
// landed while wsl.exe listed the distributions.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<void> write_config(const AppConfig& config) {
  if (auto text = config.to_file_text(); !text) return fail(text.error());
  const auto file = config_file();
  if (auto w = file.save(config); !w) return w;
  log::debug(kTarget, "Configuration saved to {}", platform::path_to_utf8(file.path));
  return {};
}

}  // namespace

std::filesystem::path AppConfig::path() { return platform::app_data_dir() / "config.json"; }

AppConfig AppConfig::default_for(std::optional<std::string_view> exe_path, const std::filesystem::path& fallback_root) {
  AppConfig c;
  if (exe_path) {
    std::string text = text::utf8_lossy(*exe_path);
    if (starts_with_drive(text)) {
      std::string root = text.substr(0, 2) + "\\tolvanger";
      c.models_dir = platform::path_from_utf8(root + "\\models");
      c.outputs_dir = platform::path_from_utf8(root + "\\outputs");
      return c;
    }
  }
  c.models_dir = fallback_root / "models";
  c.outputs_dir = fallback_root / "outputs";
  return c;
}

AppConfig AppConfig::default_config() {
  auto exe = platform::executable_path();
  std::optional<std::string> text;
  if (exe) text = platform::path_to_utf8(*exe);
  return default_for(text ? std::optional<std::string_view>(*text) : std::nullopt, platform::data_dir());
}

const json_record::Table<AppConfig>& AppConfig::record_table() {
  using json_record::member;
  // The fields in declaration (and file) order; the token may be left out.
  static const json_record::Table<AppConfig> table("AppConfig",
                                                   {
                                                       {"models_dir", member(&AppConfig::models_dir)},
                                                       {"outputs_dir", member(&AppConfig::outputs_dir)},
                                                       {"wsl_distro", member(&AppConfig::wsl_distro)},
                                                       {"orchestrator_port", member(&AppConfig::orchestrator_port)},
                                                       {"llm_server_port", member(&AppConfig::llm_server_port)},
                                                       {"comfyui_port", member(&AppConfig::comfyui_port)},
                                                       {"first_run_complete", member(&AppConfig::first_run_complete)},
                                                       {"hf_token", member(&AppConfig::hf_token)},
                                                   });
  return table;
}

Json AppConfig::to_json() const { return record_table().to_json(*this); }

Result<std::string> AppConfig::to_file_text() const {
  if (!text::is_valid_utf8(platform::path_to_utf8(models_dir)) ||
      !text::is_valid_utf8(platform::path_to_utf8(outputs_dir)))
    return fail("path contains invalid UTF-8 characters");
  return record_table().to_file_text(*this);
}

Result<AppConfig> AppConfig::from_json(std::string_view text) {
  return record_table().read_text(text, json_record::kConfigFile);
}

std::expected<AppConfig, std::string> AppConfig::from_command_arg(const Json& value) {
  return record_table().read_arg(value);
}

Result<AppConfig> AppConfig::load() {
  auto stored = config_file().load();
  if (!stored) return fail(stored.error());
  return *stored ? std::move(**stored) : default_config();
}

AppConfig AppConfig::store_found_distro(AppConfig loaded, const std::string& distro) {
  std::lock_guard lock(file_mutex());
  auto current = config_file().load();
  if (!current) {
    // A file that cannot be read now is left as it is, for the user to mend.
    log::warn(kTarget, "Could not save the configuration: {}", current.error().full());
    loaded.wsl_distro = distro;
    return loaded;
  }
  AppConfig config = *current ? std::move(**current) : std::move(loaded);
  if (config.wsl_distro != "Ubuntu") {
    log::debug(kTarget, "Keeping WSL distribution {}, saved during the search", config.wsl_distro);
    return config;
  }
  log::info(kTarget, "Using WSL distribution {}", distro);
  config.wsl_distro = distro;
  if (auto saved = write_config(config); !saved)
    log::warn(kTarget, "Could not save the configuration: {}", saved.error().full());
  return config;
}

Result<void> AppConfig::save() const {
  std::lock_guard lock(file_mutex());
  return write_config(*this);
}

}  // namespace tv
