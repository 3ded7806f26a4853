// Work in core reports through an EventSink and stops on a stop_token; the
// desktop's sink hands every event to the page on the main thread, in the
// order the worker sent them.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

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

}  // namespace
