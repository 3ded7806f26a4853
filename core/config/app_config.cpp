#include "core/config/app_config.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "core/util/json_record.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "core/wsl/wsl_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tv {
namespace {

using Field = AppConfig::Field;

using json_record::Context;
using json_record::Node;

constexpr const char* kTarget = "tolvanger::config";
constexpr const char* kCleanup = "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null";

std::expected<std::filesystem::path, std::string> read_path(const Context& c, const Node& n) {
  auto s = json_record::read_string(c, n);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::filesystem::path(std::move(*s));
}

constexpr auto read_port = json_record::read_unsigned<std::uint16_t>;

// The fields in declaration (and file) order; the token may be left out.
const std::array<json_record::Field<AppConfig>, AppConfig::kFieldCount> kFields = {{
    {"models_dir", json_record::into(&AppConfig::models_dir, read_path)},
    {"outputs_dir", json_record::into(&AppConfig::outputs_dir, read_path)},
    {"wsl_distro", json_record::into(&AppConfig::wsl_distro, json_record::read_string)},
    {"orchestrator_port", json_record::into(&AppConfig::orchestrator_port, read_port)},
    {"llm_server_port", json_record::into(&AppConfig::llm_server_port, read_port)},
    {"comfyui_port", json_record::into(&AppConfig::comfyui_port, read_port)},
    {"first_run_complete", json_record::into(&AppConfig::first_run_complete, json_record::read_bool)},
    {"hf_token", json_record::into(&AppConfig::hf_token, json_record::read_optional_string), false},
}};

std::expected<AppConfig, std::string> read_value(const Json& value) {
  const auto doc = json_record::from_value(value);
  AppConfig c;
  auto r = json_record::read_record<AppConfig>(Context(doc), doc.root, "AppConfig", kFields, c);
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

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
  auto out = platform::run(platform::Command{"wsl.exe", {"--list", "--quiet"}});
  if (!out) {
    log::debug(kTarget, "wsl.exe --list --quiet could not start: {}", out.error().full());
    return;
  }
  if (out->exit_code != 0) {
    log::debug(kTarget, "wsl.exe --list --quiet exited with {}", out->exit_code);
    return;
  }
  auto chosen = choose_distro(wsl::decode_wsl_list_quiet(out->out));
  if (!chosen || *chosen == "Ubuntu") return;
  log::info(kTarget, "Using WSL distribution {}", *chosen);
  config.wsl_distro = *chosen;
  if (auto saved = config.save(); !saved) log::warn(kTarget, "Could not save the configuration: {}", saved.error().full());
}

void remove_sudoers_dropin(const AppConfig& config) {
  platform::RunOptions quiet;
  quiet.discard_output = true;
  auto r = platform::run(
      platform::Command{"wsl.exe", {"-d", config.wsl_distro, "-u", "root", "--", "bash", "-c", kCleanup}}, quiet);
  if (!r) log::debug(kTarget, "sudoers clean-up could not start: {}", r.error().full());
}

}  // namespace

std::filesystem::path AppConfig::path() { return platform::app_data_dir() / "config.json"; }

AppConfig AppConfig::default_for(std::optional<std::string_view> exe_path, const std::filesystem::path& fallback_root) {
  AppConfig c;
  if (exe_path) {
    std::string text = text::utf8_lossy(*exe_path);
    if (starts_with_drive(text)) {
      std::string root = text.substr(0, 2) + "\\tolvanger";
      c.models_dir = root + "\\models";
      c.outputs_dir = root + "\\outputs";
      return c;
    }
  }
  c.models_dir = fallback_root / "models";
  c.outputs_dir = fallback_root / "outputs";
  return c;
}

AppConfig AppConfig::default_config() {
  auto exe = platform::executable_path();
  std::optional<std::string_view> text;
  if (exe) text = std::string_view(exe->native());
  return default_for(text, platform::data_dir());
}

AppConfig::Field AppConfig::field_index(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].key == key) return static_cast<Field>(i);
  return Field::ignored;
}

std::string_view AppConfig::field_name(Field field) {
  auto i = static_cast<std::size_t>(field);
  return i < kFields.size() ? kFields[i].key : "ignored";
}

Json AppConfig::to_json() const {
  Json j = Json::object();
  j["models_dir"] = text::utf8_lossy(models_dir.native());
  j["outputs_dir"] = text::utf8_lossy(outputs_dir.native());
  j["wsl_distro"] = wsl_distro;
  j["orchestrator_port"] = orchestrator_port;
  j["llm_server_port"] = llm_server_port;
  j["comfyui_port"] = comfyui_port;
  j["first_run_complete"] = first_run_complete;
  j["hf_token"] = hf_token ? Json(*hf_token) : Json(nullptr);
  return j;
}

Result<std::string> AppConfig::to_file_text() const {
  if (!text::is_valid_utf8(models_dir.native()) || !text::is_valid_utf8(outputs_dir.native()))
    return fail("path contains invalid UTF-8 characters");
  auto str = [](std::string_view s) { return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::array<std::string, kFieldCount> values = {
      str(models_dir.native()), str(outputs_dir.native()), str(wsl_distro), std::to_string(orchestrator_port),
      std::to_string(llm_server_port), std::to_string(comfyui_port), first_run_complete ? "true" : "false",
      hf_token ? str(*hf_token) : "null"};
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFieldCount; ++i)
    out += fmt::format("  \"{}\": {}{}\n", kFields[i].key, values[i], i + 1 < kFieldCount ? "," : "");
  out += "}";
  return out;
}

Result<AppConfig> AppConfig::from_json(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; the file format
  // has none, so it is an error where it stands.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  return json_record::read_document(json_record::parse(text, json_record::Style::event_reader), "AppConfig",
                                    std::span<const json_record::Field<AppConfig>>(kFields));
}

std::expected<AppConfig, std::string> AppConfig::read_json_object(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct AppConfig"));
  return read_value(value);
}

std::expected<AppConfig, std::string> AppConfig::read_json_array(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "struct AppConfig"));
  return read_value(value);
}

std::expected<AppConfig, std::string> AppConfig::from_command_arg(const Json& value) { return read_value(value); }

Result<AppConfig> AppConfig::load() {
  const auto file = path();
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  AppConfig config;
  if (ec || !std::filesystem::exists(st)) {
    config = default_config();
  } else {
    auto bytes = platform::read_file(file);
    if (!bytes) return fail(bytes.error());
    if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    auto parsed = from_json(*bytes);
    if (!parsed) return fail(parsed.error());
    config = std::move(*parsed);
  }
  if (config.wsl_distro == "Ubuntu") redetect_distro(config);
  remove_sudoers_dropin(config);
  return config;
}

Result<void> AppConfig::save() const {
  const auto file = path();
  if (auto dir = platform::create_private_dir(file.parent_path()); !dir) return fail(dir.error());
  auto text = to_file_text();
  if (!text) return fail(text.error());
  if (auto w = platform::write_file_atomic(file, *text, 0600); !w) return fail(w.error());
  log::debug(kTarget, "Configuration saved to {}", file.native());
  return {};
}

}  // namespace tv
