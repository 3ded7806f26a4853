// A program's arguments reach it as UTF-8 text, whatever the system's code
// page holds: through the platform layer in a program of ours, and in the
// command tool as it is built.
#include "platform/arguments.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "windows/windows_test.hpp"

namespace tv::testing {
namespace {

using platform::Command;
using platform::path_from_utf8;
using platform::path_to_utf8;

std::string program(const char* name) { return path_to_utf8(*platform::executable_dir() / name); }

TEST(WindowsArguments, ReachTheProgramAsUtf8Text) {
  // Text beyond the code page, beyond the Basic Multilingual Plane, and what
  // the command line's quoting rules touch.
  const std::vector<std::string> args = {
      "模型",  "D:\\Modèles für Ünïcode\\模型\\", "\xf0\x9f\xa6\x8a fox", "a \"quoted\" word", "trailing\\\\", "",
      "plain",
  };
  auto r = platform::run(Command{program("tv-arguments.exe"), args, {}, {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  std::vector<std::string> got;
  for (std::size_t at = 0, end; (end = r->out.find('\0', at)) != std::string::npos; at = end + 1)
    got.push_back(r->out.substr(at, end - at));
  EXPECT_EQ(got, args);
}

TEST(WindowsArguments, TheCommandToolTakesThemWhole) {
  // The command name comes back in the error, and the events file is made
  // in a folder named beyond the code page.
  TempDir dir;
  const std::filesystem::path folder = dir / path_from_utf8("事件 Ünïcode");
  std::filesystem::create_directories(folder);
  const std::filesystem::path events = folder / path_from_utf8("模型.jsonl");
  auto r =
      platform::run(Command{program("tolvanger-invoke.exe"), {"模型命令", "--events", path_to_utf8(events)}, {}, {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_NE(r->err.find("Command 模型命令 not found"), std::string::npos) << r->err;
  EXPECT_TRUE(std::filesystem::exists(events));
}

}  // namespace
}  // namespace tv::testing
