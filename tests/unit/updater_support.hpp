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

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a tool and expects exit status 0; answers its standard output.
inline std::string run_ok(const platform::Command& cmd) {
  auto r = platform::run(cmd);
  EXPECT_TRUE(r.has_value()) << cmd.program << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << cmd.program << " failed: " << r->err;
  return r->out;
}

}  // namespace tv::testing
