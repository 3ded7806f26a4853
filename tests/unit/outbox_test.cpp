// The one queue from every thread to the pages: order across events,
// channel messages and replies; runs of events leaving as batches; and a
// page that falls behind holding back a flooding source instead of a queue
// growing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "desktop/shell/outbox.hpp"
#include "desktop/shell/queue_loop.hpp"
#include "support/wait_scale.hpp"

namespace {

using tv::shell::Frame;
using tv::shell::Outbox;
using tv::shell::OutboxLimits;
using tv::shell::Receipt;

const auto kDeadline = tv::testing::scaled(std::chrono::seconds(60));

// Writes what each page gets into one shared log: "batch:a,b", "channel:c",
// "reply:r". Keeps the receipts when told to, as a slow page would.
struct Log {
  std::vector<std::string> lines;
  std::vector<Receipt> held;
  bool hold = false;
};

class LoggingPage : public tv::shell::Page {
 public:
  explicit LoggingPage(Log& log) : log_(&log) {}

 protected:
  void deliver(Frame kind, std::string text) override {
    log_->lines.push_back((kind == Frame::reply ? "reply:" : kind == Frame::channel ? "channel:" : "event:") + text);
  }
  void deliver_events(std::vector<std::string> events, Receipt receipt) override {
    log_->lines.push_back("batch:" + fmt::format("{}", fmt::join(events, ",")));
    if (log_->hold) log_->held.push_back(std::move(receipt));
  }

 private:
  Log* log_;
};

std::vector<std::string> texts(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST(Outbox, EverythingLeavesInOrderWithEachRunOfEventsAsBatchesOfBoundedSize) {
  tv::shell::QueueLoop loop;
  Log log;
  LoggingPage host(log);
  auto page = std::make_shared<LoggingPage>(log);
  auto outbox =
      Outbox::make(loop, host, OutboxLimits{.max_in_flight = 4, .max_queued_bytes = 1 << 20, .max_batch_bytes = 4});
  std::thread worker([&] {
    outbox->events(texts({"e1", "e2"}), true);
    outbox->to_host(Frame::channel, "c1");
    outbox->events(texts({"e3"}), false);
    outbox->to_page(page, Frame::reply, "r1");
    outbox->events(texts({"e4", "e5", "e6"}), true);                      // over the batch size: split
    outbox->to_page(std::weak_ptr<LoggingPage>(), Frame::reply, "gone");  // the page left: dropped
    outbox->to_host(Frame::channel, "end");
  });
  worker.join();
  ASSERT_TRUE(loop.run_until([&] { return !log.lines.empty() && log.lines.back() == "channel:end"; },
                             std::chrono::steady_clock::now() + kDeadline));
  EXPECT_EQ(log.lines,
            texts({"batch:e1,e2", "channel:c1", "batch:e3", "reply:r1", "batch:e4,e5", "batch:e6", "channel:end"}));
}

TEST(Outbox, APageThatFallsBehindHoldsBackAFloodingSourceAndStillGetsEverythingOnceInOrder) {
  tv::shell::QueueLoop loop;
  Log log;
  log.hold = true;
  LoggingPage host(log);
  // Texts of 10 bytes: batches of 5, at most 2 on their way, 10 waiting.
  constexpr std::size_t kInFlight = 2, kQueued = 10, kBatch = 5, kTotal = 400;
  auto outbox = Outbox::make(loop, host, OutboxLimits{kInFlight, kQueued * 10, kBatch * 10});
  std::atomic<std::size_t> handed_in{0};
  std::thread source([&] {
    for (std::size_t i = 0; i < kTotal; ++i) {
      outbox->events({fmt::format("{:010}", i)}, true);
      ++handed_in;
    }
    outbox->to_host(Frame::channel, "end");
  });

  std::size_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (log.lines.empty() || log.lines.back() != "channel:end") {
    // The page takes its fill, then the source can only fill the queue.
    ASSERT_TRUE(loop.run_until(
        [&] { return log.held.size() == kInFlight || (!log.lines.empty() && log.lines.back() == "channel:end"); },
        deadline));
    EXPECT_LE(log.held.size(), kInFlight);
    delivered = 0;
    for (const auto& l : log.lines) delivered += l.starts_with("batch:") ? (l.size() - 6 + 1) / 11 : 0;
    EXPECT_LE(handed_in.load(), delivered + kQueued) << "the queue grew past its bound";
    // The page catches up with one batch.
    if (!log.held.empty()) log.held.erase(log.held.begin());
  }
  source.join();
  std::vector<std::string> got;
  for (const auto& l : log.lines)
    if (l.starts_with("batch:"))
      for (std::size_t at = 6; at < l.size(); at += 11) got.push_back(l.substr(at, 10));
  ASSERT_EQ(got.size(), kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], fmt::format("{:010}", i));
}

}  // namespace
