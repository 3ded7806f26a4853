#pragma once
// The way into the Linux environment: runs programs in the configured
// distribution through wsl.exe, launches the orchestrator service there and
// talks to it over HTTP. A bridge is built per command and dropped at its end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/util/http.hpp"
#include "core/util/timeouts.hpp"
#include "core/wsl/wsl_text.hpp"

namespace tv::wsl {

class WslBridge {
 public:
  explicit WslBridge(AppConfig config) : config_(std::move(config)) {}

  [[nodiscard]] const AppConfig& config() const { return config_; }

  // wsl.exe -d <distro> --exec args...: standard output (lossy UTF-8, untrimmed).
  // "Failed to execute wsl.exe" when it cannot start; "WSL command failed: {}"
  // with its standard error (decode_wsl_output: the program's UTF-8 or
  // wsl.exe's own UTF-16LE) when it exits non-zero.
  [[nodiscard]] Result<std::string> exec(const std::vector<std::string>& args) const;

  // "http://localhost:{orchestrator_port}{path}".
  [[nodiscard]] std::string orchestrator_url(std::string_view path) const;

  // Writes "orchestrator-launch.sh" into the application-data folder and runs
  // it in the distribution; blocks until the script ends (about 1 to 10 s).
  [[nodiscard]] Result<void> start_orchestrator() const;

  // POST /stop/{backend} (the name percent-encoded) within
  // `limits.stop_backend` (10 s); any reply is success.
  [[nodiscard]] Result<void> stop_backend(std::string_view backend, const timeouts::Limits& limits = {}) const;

  // The launch script's text for this configuration (values shell-quoted,
  // filled in one pass; a control character in a value is refused).
  [[nodiscard]] Result<std::string> launch_script() const;

 private:
  AppConfig config_;
  http::Client client_;
};

// Runs `script` with bash in `distro`, the script on bash's standard input
// (written while both output streams are read). Its standard output (lossy
// UTF-8) when it exits with 0; "Failed to spawn wsl.exe: {}" when wsl.exe
// cannot start; otherwise "WSL command failed:\n" and the last five lines of
// its standard error (decoded as exec decodes it) and output (standard
// output alone when standard error is blank).
[[nodiscard]] Result<std::string> run_wsl_bash(std::string_view distro, std::string_view script);

// The reply of check_wsl_status.
struct WslStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::vector<WslDistro> distros;
  bool gpu_accessible = false;

  static const json_record::Table<WslStatus>& record_table();
  [[nodiscard]] tv::Json to_json() const { return record_table().to_json(*this); }
};

// Up to four wsl.exe runs: --version (twice), --list --verbose, and
// nvidia-smi in the default distribution, each within the quick bound
// (`limits.quick_run`); one that fails or does not end in time counts as a
// false or empty field. Never fails.
[[nodiscard]] WslStatus check_wsl_status(const timeouts::Limits& limits = {});

}  // namespace tv::wsl
