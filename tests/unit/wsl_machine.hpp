#pragma once
// A private machine for one test: temporary HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME and TOLVANGER_WSL_ROOT (the stand-in wsl.exe's test mode),
// with helpers that describe distributions the way README.md's contributor
// section documents, and read the stand-in's call log. The environment is
// restored and the folder removed at the end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tv::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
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
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : call_records()) out.push_back(r.at("argv").get<std::vector<std::string>>());
    return out;
  }

  // Makes wsl.exe impossible to start: a wsl.exe whose interpreter is missing
  // comes first on PATH.
  void without_wsl() {
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(TV_TESTS_DIR) + "/doubles/no-wsl:" + (path ? path : ""));
  }

  fs::path root, home, config_home, data_home, wsl_root;
  ScopedEnv env;
};

inline std::vector<std::string> cleanup_call(const std::string& distro) {
  return {"-d", distro, "-u", "root", "--", "bash", "-c", "rm -f /etc/sudoers.d/tolvanger-install 2>/dev/null"};
}

}  // namespace tv::testing
