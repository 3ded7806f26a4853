#pragma once
// The application's one configuration, kept in "config.json" in the
// application-data folder. Every command loads it afresh and saves what it
// changes; nothing is cached between commands.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"

#include "base/result.hpp"
#include "core/util/json_record.hpp"

namespace tv {

struct AppConfig {
  std::filesystem::path models_dir;   // root of the models folder
  std::filesystem::path outputs_dir;  // root of the generated images and videos
  std::string wsl_distro = "Ubuntu";  // the distribution every "-d" names
  std::uint16_t orchestrator_port = 9470;
  std::uint16_t llm_server_port = 9471;
  std::uint16_t comfyui_port = 9472;
  bool first_run_complete = false;
  std::optional<std::string> hf_token;  // the hub token; never logged

  // The one table of the fields: file, argument and reply forms.
  [[nodiscard]] static const json_record::Table<AppConfig>& record_table();

  bool operator==(const AppConfig&) const = default;

  // The application-data folder followed by "config.json".
  [[nodiscard]] static std::filesystem::path path();

  // The defaults, from the running executable's path (see default_for).
  [[nodiscard]] static AppConfig default_config();
  // The defaults for an executable at `exe_path` (as text). A path that starts
  // with a drive ("D:") puts the data root at "D:\tolvanger"; any other path,
  // or none, uses `fallback_root` (the data folder on this platform).
  [[nodiscard]] static AppConfig default_for(std::optional<std::string_view> exe_path,
                                             const std::filesystem::path& fallback_root);

  // Reads "config.json", or answers the defaults when it is missing; a file
  // that cannot be read or parsed fails with that reason alone. Nothing
  // else: the load every command makes, with its work in the distribution,
  // belongs to the WSL layer above this one (wsl::load_config).
  [[nodiscard]] static Result<AppConfig> load();

  // Stores a distribution found for a configuration that named "Ubuntu"
  // into the file as it stands now, that field alone, and only while the
  // file still names "Ubuntu": a save made in the meantime keeps its fields
  // and the distribution it chose. With no file, `loaded` is written; a
  // file that cannot be read now is left alone. Answers what the file now
  // holds (`loaded` with `distro` when it could not be read). A failed
  // write is logged, never an error.
  [[nodiscard]] static AppConfig store_found_distro(AppConfig loaded, const std::string& distro);

  // Writes the whole configuration to path(): the folder is created 0700, the
  // file replaced atomically with mode 0600 (it may hold the hub token).
  // Saves in this process take turns with store_found_distro.
  [[nodiscard]] Result<void> save() const;

  // The compact JSON object of the get_config reply.
  [[nodiscard]] tv::Json to_json() const;
  // The exact text of "config.json": two-space indent, keys in field order,
  // no newline at the end. Fails for a path that is not valid UTF-8.
  [[nodiscard]] Result<std::string> to_file_text() const;

  // Reads the file text (object or array form); errors carry line and column
  // and never quote a text value (the token may stand anywhere).
  [[nodiscard]] static Result<AppConfig> from_json(std::string_view text);
  // The "config" argument: an object or an array, anything else an invalid type.
  [[nodiscard]] static std::expected<AppConfig, std::string> from_command_arg(const tv::Json& value);
};

}  // namespace tv
