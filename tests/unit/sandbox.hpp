#pragma once
// A test's private world: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME
// and TOLVANGER_WSL_ROOT point into one fresh temporary folder, and PATH
// starts with the build's stand-ins, so nothing a test does reaches the
// user's files, the real WSL or the host's configuration. Restored after.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tv::testing {

class Sandbox {
 public:
  Sandbox() {
    // Console launches inherit standard input; a test never types into one.
    if (int null = ::open("/dev/null", O_RDONLY); null >= 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "tv-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(machine());
    set("HOME", (root_ / "home").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_STATE_HOME", (root_ / "state").string());
    set("TOLVANGER_WSL_ROOT", machine().string());
    set("TOLVANGER_ALLOW_REBOOT", std::nullopt);
    const char* path = std::getenv("PATH");
    set("PATH", std::string(TV_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path machine() const { return root_ / "machine"; }
  [[nodiscard]] std::filesystem::path app_data() const { return root_ / "config" / "tolvanger"; }
  [[nodiscard]] std::filesystem::path autostart_entry() const {
    return root_ / "config" / "autostart" / "TolvangerResume.desktop";
  }

  // Puts `dir` first on PATH (a folder of doubles).
  void prepend_path(const std::filesystem::path& dir) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + (path ? path : "")).c_str(), 1);
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  // Writes `text` to `rel` below the machine folder (parents created).
  void machine_file(const std::string& rel, const std::string& text) const { write(machine() / rel, text); }

  // A stand-in distribution: registered (in order of calls), answering or not,
  // with or without a user.
  void distro(const std::string& name, bool answers = true, std::optional<std::string> user = "alice") const {
    std::ofstream(machine() / "distributions", std::ios::app) << name << "\n";
    const auto dir = machine() / "distros" / name;
    std::filesystem::create_directories(dir / "home");
    if (!answers) write(dir / "answers", "no\n");
    if (user) {
      write(dir / "user", *user + "\n");
      std::filesystem::create_directories(dir / "home" / *user);
    }
  }

  // The argv of every stand-in wsl.exe call so far.
  [[nodiscard]] std::vector<std::vector<std::string>> wsl_calls() const { return argv_log(machine() / "calls.jsonl"); }
  [[nodiscard]] std::vector<std::vector<std::string>> powershell_calls() const {
    return argv_log(machine() / "powershell.jsonl");
  }
  [[nodiscard]] std::vector<std::vector<std::string>> shutdown_calls() const {
    return argv_log(machine() / "shutdown.log");
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  [[nodiscard]] static std::optional<std::string> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::vector<std::vector<std::string>> argv_log(const std::filesystem::path& p) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
    }
    return out;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tv::testing
