#pragma once
// Runs one command through build/bin/tolvanger-invoke (the real dispatcher)
// in a child process, with extra environment variables.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tv::testing {

struct Invoked {
  int exit_code = -1;
  std::string reply;  // the last line of standard output (log records come before it)
  std::string error;  // standard error, without its line feed
  std::string log;    // standard output before the reply
};

inline Invoked invoke_tool(const std::string& name, const std::string& args = "{}",
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args}, std::move(env)});
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::string err = r->err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return {r->exit_code, out, err, ""};
  return {r->exit_code, out.substr(nl + 1), err, out.substr(0, nl)};
}

}  // namespace tv::testing
