#pragma once
// Helpers for the model tests: a models folder in a private machine, the
// sqlite3 command-line tool as an independent reader of the database, and
// safetensors files written byte by byte.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "unit/wsl_machine.hpp"

namespace tv::testing {

// Runs SQL through the sqlite3 tool; its standard output without the last line feed.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = platform::run(platform::Command{"sqlite3", {db.string(), sql}});
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The 8-byte little-endian length, then `header`, then `tail`.
inline std::string safetensors_bytes(std::uint64_t declared, const std::string& header, const std::string& tail = "") {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((declared >> (8 * i)) & 0xFF);
  return out + header + tail;
}
inline std::string safetensors_bytes(const std::string& header) { return safetensors_bytes(header.size(), header); }

class ModelsFolder : public ::testing::Test {
 protected:
  ModelsFolder() : models(machine.root / "models") { std::filesystem::create_directories(models); }
  [[nodiscard]] std::filesystem::path db() const { return models / "tolvanger.db"; }

  WslMachine machine;
  std::filesystem::path models;
};

}  // namespace tv::testing
