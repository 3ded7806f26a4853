#include "core/util/timeouts.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tv::timeouts {
namespace {

using std::chrono::milliseconds;

TEST(Limits, ScaledShrinksEveryLimitAndTheJobWaitsButNeverBelowOneMillisecond) {
  const Limits defaults;
  const Limits l = defaults.scaled(0.001);
  EXPECT_EQ(l.quick_run, milliseconds(30));
  EXPECT_EQ(l.chat_idle, milliseconds(300));
  EXPECT_EQ(l.orchestrator_probe_pause, milliseconds(1));  // 0.5 ms, kept at 1
  EXPECT_EQ(l.job_wait(milliseconds(14'400'000)), milliseconds(14'400));
  // The value itself is left as it was.
  EXPECT_EQ(defaults.quick_run, milliseconds(30'000));
  EXPECT_EQ(defaults.job_wait(milliseconds(1'000)), milliseconds(1'000));
}

TEST(Limits, JobsScaledLeavesTheRequestsTheirRoom) {
  const Limits l = Limits{}.jobs_scaled(1e-4);
  EXPECT_EQ(l.comfy_history, Limits{}.comfy_history);
  EXPECT_EQ(l.video_view, Limits{}.video_view);
  EXPECT_EQ(l.job_wait(milliseconds(14'400'000)), milliseconds(1'440));
  EXPECT_EQ(l.job_wait(milliseconds(1)), milliseconds(1));
  // The two scales multiply.
  EXPECT_EQ(Limits{}.scaled(0.5).jobs_scaled(0.5).job_wait(milliseconds(1'000)), milliseconds(250));
}

TEST(Limits, AFactorThatIsNotAboveZeroChangesNothing) {
  for (const double factor : {0.0, -1.0}) {
    const Limits l = Limits{}.scaled(factor).jobs_scaled(factor);
    EXPECT_EQ(l.quick_run, Limits{}.quick_run) << factor;
    EXPECT_EQ(l.job_wait(milliseconds(5'000)), milliseconds(5'000)) << factor;
  }
}

}  // namespace
}  // namespace tv::timeouts
