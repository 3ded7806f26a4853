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

// A relay written as a chain: each step runs only on a value, and the first
// error reaches the end whole, causes and all, with no later step run.
TEST(Relays, AndThenAndTransformPassTheFirstErrorOnWhole) {
  int ran = 0;
  const auto half = [&](int v) -> tv::Result<int> {
    ++ran;
    if (v % 2 != 0) return tv::fail(tv::Error("odd").context("cannot halve"));
    return v / 2;
  };
  const auto text = [&](int v) {
    ++ran;
    return std::to_string(v);
  };
  const auto run = [&](tv::Result<int> start) { return tv::transform(tv::and_then(std::move(start), half), text); };

  EXPECT_EQ(run(8).value(), "4");
  EXPECT_EQ(ran, 2);
  ran = 0;
  auto odd = run(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().chain(), (std::vector<std::string>{"cannot halve", "odd"}));
  EXPECT_EQ(ran, 1);
  ran = 0;
  auto early = run(tv::fail("no start"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().full(), "no start");
  EXPECT_EQ(ran, 0);

  // Void on either side.
  tv::Result<void> done;
  EXPECT_EQ(tv::transform(done, [] { return 7; }).value(), 7);
  EXPECT_EQ(tv::and_then(done, [] { return tv::Result<int>(9); }).value(), 9);
  tv::Result<void> undone = tv::fail("not saved");
  EXPECT_EQ(tv::transform(undone, [] { return 7; }).error().message(), "not saved");
  EXPECT_TRUE(tv::transform(tv::Result<int>(1), [](int) {}).has_value());
}
