#pragma once
// A private machine for one test: temporary HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME and TOLVANGER_WSL_ROOT (the stand-in
// wsl.exe's test mode), PATH starting with the build's stand-ins, standard
// input from /dev/null, with helpers that describe distributions the way
// README.md's contributor section documents, and read the stand-ins' call
// logs. Nothing a test does reaches the user's files, the real WSL or the
// host's configuration. The environment is restored and the folder removed
// at the end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

#include "support/files.hpp"

namespace tv::testing {

namespace fs = std::filesystem;

// Ends the service whose process id `pid_file` holds, while that process
// still runs `program` (a full path, which no other test's service runs):
// ids are soon reused on a busy machine, so the id a service wrote before it
// ended may by now name another test's process.
inline void end_service(const fs::path& pid_file, const std::string& program) {
  const std::string id = read_text(pid_file);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return;
  if (read_text(fs::path("/proc") / id / "cmdline").find(program) == std::string::npos) return;
  ::kill(std::stoi(id), SIGTERM);
}

inline void write_executable(const fs::path& p, const std::string& text) {
  write_text(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class ScopedEnv {
 public:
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
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class WslMachine {
 public:
  // `data_home` may name a folder that is never created, so that default
  // paths are the same on every run (golden files).
  explicit WslMachine(std::optional<fs::path> data_home = std::nullopt) {
    // Console launches inherit standard input; a test never types into one.
    if (int null = ::open("/dev/null", O_RDONLY); null >= 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    std::string tmpl = (fs::temp_directory_path() / "tolvanger-test-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root / "home";
    config_home = root / "config";
    this->data_home = data_home.value_or(root / "data");
    wsl_root = root / "wsl";
    fs::create_directories(home);
    fs::create_directories(config_home);
    fs::create_directories(wsl_root);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config_home.string());
    env.set("XDG_DATA_HOME", this->data_home.string());
    env.set("XDG_STATE_HOME", (root / "state").string());
    env.set("TOLVANGER_ALLOW_REBOOT", std::nullopt);
    env.set("TOLVANGER_WSL_ROOT", wsl_root.string());
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(TV_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("NO_COLOR", "1");
  }
  ~WslMachine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  WslMachine(const WslMachine&) = delete;
  WslMachine& operator=(const WslMachine&) = delete;

  [[nodiscard]] fs::path app_data() const { return config_home / "tolvanger"; }
  [[nodiscard]] fs::path config_file() const { return app_data() / "config.json"; }
  [[nodiscard]] fs::path autostart_entry() const { return config_home / "autostart" / "TolvangerResume.desktop"; }
  // The stand-in wsl.exe's machine folder (wsl_root).
  [[nodiscard]] const fs::path& machine() const { return wsl_root; }

  void set(const std::string& name, const std::optional<std::string>& value) { env.set(name, value); }
  // Puts `dir` first on PATH (a folder of doubles).
  void prepend_path(const fs::path& dir) {
    const char* path = std::getenv("PATH");
    env.set("PATH", dir.string() + ":" + (path ? path : ""));
  }

  // The registered distributions in list order; `default_name` marks one.
  void distributions(const std::vector<std::string>& names, const std::optional<std::string>& default_name = {}) {
    std::string text;
    for (const auto& n : names) text += n + "\n";
    write_text(wsl_root / "distributions", text);
    if (default_name) write_text(wsl_root / "default", *default_name + "\n");
  }
  // A fake exit code (and optionally a text) for one kind of wsl.exe call.
  void fake_call(const std::string& kind, int exit_code, const std::optional<std::string>& output = {}) {
    write_text(wsl_root / "exit" / kind, std::to_string(exit_code) + "\n");
    if (output) write_text(wsl_root / "output" / kind, *output);
  }
  // A program run instead of the built-in answer for one kind of call.
  void hook(const std::string& kind, const std::string& script) { write_executable(wsl_root / "hooks" / kind, script); }

  [[nodiscard]] fs::path distro_dir(const std::string& name) const { return wsl_root / "distros" / name; }
  void distro_setting(const std::string& name, const std::string& key, const std::string& value) {
    write_text(distro_dir(name) / key, value + "\n");
  }
  // The default user's home inside a distribution (the user is created).
  fs::path user_home(const std::string& name, const std::string& user = "tester") {
    distro_setting(name, "user", user);
    auto h = distro_dir(name) / "home" / user;
    fs::create_directories(h);
    return h;
  }
  // A stand-in distribution added to the list (in order of calls), answering
  // or not, with or without a user.
  void distro(const std::string& name, bool answers = true, std::optional<std::string> user = "alice") const {
    std::ofstream(wsl_root / "distributions", std::ios::app) << name << "\n";
    const auto dir = distro_dir(name);
    fs::create_directories(dir / "home");
    if (!answers) write_text(dir / "answers", "no\n");
    if (user) {
      write_text(dir / "user", *user + "\n");
      fs::create_directories(dir / "home" / *user);
    }
  }
  // Writes `text` to `rel` below the machine folder (parents created).
  void machine_file(const std::string& rel, const std::string& text) const { write_text(wsl_root / rel, text); }

  // A program first on PATH inside a distribution.
  void shim(const std::string& name, const std::string& program, const std::string& script) {
    write_executable(distro_dir(name) / "bin" / program, script);
  }

  // Every logged call, in order: {"argv": [...], "stdin": null | text}.
  [[nodiscard]] std::vector<nlohmann::json> call_records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(wsl_root / "calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const { return argv_log(wsl_root / "calls.jsonl"); }
  [[nodiscard]] std::vector<std::vector<std::string>> wsl_calls() const { return calls(); }
  [[nodiscard]] std::vector<std::vector<std::string>> powershell_calls() const {
    return argv_log(wsl_root / "powershell.jsonl");
  }
  [[nodiscard]] std::vector<std::vector<std::string>> shutdown_calls() const {
    return argv_log(wsl_root / "shutdown.log");
  }

  static void write(const fs::path& p, const std::string& text) { write_text(p, text); }
  // The file's bytes; none when it cannot be read.
  [[nodiscard]] static std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Makes wsl.exe impossible to start: a wsl.exe whose interpreter is missing
  // comes first on PATH.
  void without_wsl() {
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(TV_TESTS_DIR) + "/doubles/no-wsl:" + (path ? path : ""));
  }

  fs::path root, home, config_home, data_home, wsl_root;
  ScopedEnv env;

 private:
  // The argv of every line of a stand-in's JSON-lines call log.
  static std::vector<std::vector<std::string>> argv_log(const fs::path& p) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
    return out;
  }
};

inline std::vector<std::string> cleanup_call(const std::string& distro) {
  return {"-d", distro, "-u", "root", "--exec", "bash", "-c", "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null"};
}

}  // namespace tv::testing
