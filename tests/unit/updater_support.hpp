#pragma once
// Small helpers of the updater's tests: a temporary folder, whole-file
// reads and writes, and running a tool that must succeed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "support/files.hpp"

namespace tv::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tv-updater-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a tool and expects exit status 0; answers its standard output.
inline std::string run_ok(const platform::Command& cmd) {
  auto r = platform::run(cmd);
  EXPECT_TRUE(r.has_value()) << cmd.program << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << cmd.program << " failed: " << r->err;
  return r->out;
}

}  // namespace tv::testing
