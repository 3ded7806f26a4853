// Wrapping a failure: the shown text and the causes kept below it.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FailFrom, ShowsWhatWithTheCauseAndKeepsTheCausesBelow) {
  const tv::Error cause = tv::Error("Permission denied").context("cannot open /x");
  tv::Result<void> r = tv::fail_from(cause, "Failed to copy {}", "a.gguf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to copy a.gguf: cannot open /x");
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"Failed to copy a.gguf: cannot open /x", "Permission denied"}));
  EXPECT_EQ(r.error().full(), "Failed to copy a.gguf: cannot open /x: Permission denied");
}

}  // namespace
