// The FIFO behind the window loops: one wake-up per batch, tasks in the
// order posted, and work posted while a batch runs left for the next one.
#include "desktop/shell/batch_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(BatchQueue, WakesOncePerBatchAndRunsInPostedOrder) {
  tv::shell::BatchQueue queue;
  std::vector<std::string> ran;
  EXPECT_TRUE(queue.push([&] { ran.push_back("a"); }));
  EXPECT_FALSE(queue.push([&] { ran.push_back("b"); }));
  // Posted from another thread: the same batch, after what came before.
  std::thread other([&] { EXPECT_FALSE(queue.push([&] { ran.push_back("c"); })); });
  other.join();
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // Drained: the next task needs a wake-up again.
  EXPECT_TRUE(queue.push([&] { ran.push_back("d"); }));
}

TEST(BatchQueue, WorkPostedDuringADrainWaitsForTheNextBatch) {
  tv::shell::BatchQueue queue;
  std::vector<std::string> ran;
  bool woke_again = false;
  (void)queue.push([&] {
    ran.push_back("first");
    woke_again = queue.push([&] { ran.push_back("posted while running"); });
  });
  (void)queue.push([&] { ran.push_back("second"); });
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(woke_again);
  queue.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted while running"}));
}

}  // namespace
