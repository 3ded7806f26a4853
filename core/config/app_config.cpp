#include "core/config/app_config.hpp"

#include <fmt/format.h>

#include "core/util/json_file.hpp"
#include "core/util/log.hpp"
#include "core/util/quick_run.hpp"
#include "core/util/text.hpp"
#include "core/wsl/command.hpp"
#include "core/wsl/distros.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv {
namespace {

constexpr const char* kTarget = "tolvanger::config";
constexpr const char* kCleanup = "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null";

bool starts_with_drive(std::string_view s) {
  return s.size() >= 2 && static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::optional<std::string> choose_distro(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == "Ubuntu") return n;
  for (const auto& n : names)
    if (contains(text::ascii_lower(n), "ubuntu")) return n;
  for (const auto& n : names)
    if (contains(text::ascii_lower(n), "debian")) return n;
  if (!names.empty()) return names.front();
  return std::nullopt;
}

void redetect_distro(AppConfig& config) {
  auto chosen = choose_distro(wsl::list_wsl_distros(wsl::Wait::quick));
  if (!chosen || *chosen == "Ubuntu") return;
  log::info(kTarget, "Using WSL distribution {}", *chosen);
  config.wsl_distro = *chosen;
  if (auto saved = config.save(); !saved)
    log::warn(kTarget, "Could not save the configuration: {}", saved.error().full());
}

json_record::File<AppConfig> config_file() { return {AppConfig::path(), json_record::kConfigFile}; }

void remove_sudoers_dropin(const AppConfig& config) {
  platform::RunOptions quiet;
  quiet.discard_output = true;
  (void)run_quick(wsl::bash_command_in(config.wsl_distro, kCleanup, wsl::WslUser::root), quiet);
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
  AppConfig config = *stored ? std::move(**stored) : default_config();
  if (config.wsl_distro == "Ubuntu") redetect_distro(config);
  remove_sudoers_dropin(config);
  return config;
}

Result<void> AppConfig::save() const {
  if (auto text = to_file_text(); !text) return fail(text.error());
  const auto file = config_file();
  if (auto w = file.save(*this); !w) return w;
  log::debug(kTarget, "Configuration saved to {}", platform::path_to_utf8(file.path));
  return {};
}

}  // namespace tv
