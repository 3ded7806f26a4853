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
  std::string reply;  // standard output, without its line feed
  std::string error;  // the last line of standard error (log records come before it)
  std::string log;    // standard error before that line
};

inline Invoked invoke_tool(const std::string& name, const std::string& args = "{}",
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r =
      platform::run(platform::Command{std::string(TV_BIN_DIR) + "/tolvanger-invoke", {name, args}, std::move(env)});
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::string err = r->err;
  if (!err.empty() && err.back() == '\n') err.pop_back();
  auto nl = err.rfind('\n');
  if (nl == std::string::npos) return {r->exit_code, out, err, err};
  return {r->exit_code, out, err.substr(nl + 1), err.substr(0, nl)};
}

}  // namespace tv::testing
