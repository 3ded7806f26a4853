// Work in core reports through an EventSink and stops on a stop_token; the
// desktop's sink hands every event to the page on the main thread, in the
// order the worker sent them, and the sink of a page's own work (a chat
// reply) waits while that page is behind.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"
#include "desktop/shell/app_handle.hpp"
#include "support/shell_harness.hpp"

namespace {

using tv::Json;

// A worker in the form core's long work takes: it knows only the sink and
// the token, reports each unit, and ends when asked to.
void count_until_stopped(const tv::EventSink& events, std::stop_token stop) {
  for (int done = 0; !stop.stop_requested(); ++done) events("work-progress", Json{{"done", done}});
  events("work-cancelled", Json::object());
}

TEST(EventSink, WorkerEventsReachThePageInOrderOnTheMainThreadUntilStopped) {
  tv::shell::QueueLoop loop;
  tv::testing::RecordingHost host;
  const tv::EventSink sink = tv::shell::AppHandle(loop, host).event_sink();
  std::jthread worker([&sink](std::stop_token stop) { count_until_stopped(sink, stop); });

  // The host records only on the thread that runs the loop: a sink that
  // called it from the worker would race with the checks below.
  loop.run_until([&] { return host.received.size() >= 3; });
  worker.request_stop();
  worker.join();
  loop.run_until([&] { return !host.received.empty() && host.received.back().name == "work-cancelled"; });

  ASSERT_GE(host.received.size(), 4u);
  for (std::size_t i = 0; i + 1 < host.received.size(); ++i) {
    EXPECT_EQ(host.received[i].name, "work-progress");
    EXPECT_EQ(host.received[i].payload, (Json{{"done", static_cast<int>(i)}}));
  }
}

// A page whose script is busy: it is handed batches but takes none (keeps
// their receipts) until it thaws.
class FrozenPage : public tv::shell::Page {
 public:
  std::vector<Json> payloads;  // of every event handed over, in order
  std::vector<tv::shell::Receipt> held;
  void thaw() {
    frozen_ = false;
    held.clear();
  }

 protected:
  void deliver(tv::shell::Frame, std::string) override {}
  void deliver_events(std::vector<std::string> events, tv::shell::Receipt receipt) override {
    for (const auto& e : events) payloads.push_back(Json::parse(e)["payload"]);
    if (frozen_) held.push_back(std::move(receipt));
  }

 private:
  bool frozen_ = true;
};

// Floods `sink`, whose events reach `page`: the worker waits while the page
// takes nothing, with the queue at its bound, and once the page thaws every
// event arrives in order.
void expect_flood_waits_for(tv::shell::QueueLoop& loop, const tv::shell::AppHandle& app, const tv::EventSink& sink,
                            FrozenPage* page) {
  // Far more than the queue holds: pieces of a chat reply.
  constexpr int kPieces = 100'000;
  auto piece = [](int i) { return Json{{"delta", std::to_string(i)}, {"done", false}}; };
  std::atomic<int> handed_in{0};
  std::thread worker([&] {
    for (int i = 0; i < kPieces; ++i, ++handed_in) sink("chat-stream", piece(i));
    sink("chat-stream", Json{{"delta", ""}, {"done", true}});
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{worker};

  // The page has its fill and takes no more: the worker waits, with the
  // queue at its bound instead of holding the whole reply.
  const tv::shell::OutboxLimits limits;
  ASSERT_TRUE(tv::testing::run_polling(loop, [&] {
    return (app.backlog().waiting > 0 && page->held.size() == limits.max_in_flight) || handed_in == kPieces;
  }));
  const auto behind = app.backlog();
  EXPECT_EQ(behind.waiting, 1u);
  EXPECT_LT(handed_in, kPieces);
  EXPECT_EQ(page->held.size(), limits.max_in_flight);
  const std::size_t one = tv::shell::wire::encode_event("chat-stream", piece(kPieces)).size();
  EXPECT_LE(behind.queued_bytes, limits.max_queued_bytes + one);

  page->thaw();
  ASSERT_TRUE(tv::testing::run_polling(
      loop, [&] { return !page->payloads.empty() && page->payloads.back().value("done", false); }));
  ASSERT_EQ(page->payloads.size(), kPieces + 1u);
  for (int i = 0; i < kPieces; ++i) ASSERT_EQ(page->payloads[i], piece(i)) << i;
}

TEST(EventSink, APagesOwnWorkWaitsWhileThePageIsBehindThenAllOfItArrivesInOrder) {
  tv::shell::QueueLoop loop;
  tv::testing::RecordingHost host;
  auto page = std::make_shared<FrozenPage>();
  const tv::shell::AppHandle app(loop, host);
  expect_flood_waits_for(loop, app, app.for_page(page).caller_sink(), page.get());
  EXPECT_TRUE(host.received.empty());
}

// A setup step's output goes to every page, and may outrun them all.
TEST(EventSink, TheWaitingSinkHoldsItsWorkerBackWhileThePagesAreBehind) {
  tv::shell::QueueLoop loop;
  FrozenPage page;
  const tv::shell::AppHandle app(loop, page);
  expect_flood_waits_for(loop, app, app.waiting_sink(), &page);
}

}  // namespace
