#pragma once
// Everything the backend sends to its pages, in one ordered queue: events,
// channel messages and replies leave in the order they were handed in, from
// whichever thread. The main loop drains the queue one batch per task, and
// each run of events in it reaches the page as one frame (one WebSocket
// message, one script call) instead of one frame per event.
//
// The page sets the pace: at most `max_in_flight` batches are on their way
// at once (a host holds a batch's Receipt until the page has it), and while
// they are, new texts wait in the queue. A source that may flood the page
// (a step's output forwarder) hands its events in with `wait`: when the
// queue holds more than `max_queued_bytes` it waits for room, so the flood
// slows its source instead of growing a queue without bound. Single events
// stay fire-and-forget; the main thread never waits, and replies and
// channel messages never do.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/main_loop.hpp"
#include "desktop/shell/page.hpp"

namespace tv::shell {

struct OutboxLimits {
  std::size_t max_in_flight = 4;
  std::size_t max_queued_bytes = 1 << 20;
  std::size_t max_batch_bytes = 256 << 10;  // a longer run of events is split into frames of about this size
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // `host` hears events and channel messages; both outlive the outbox's use.
  static std::shared_ptr<Outbox> make(MainLoop& loop, Page& host, OutboxLimits limits = {});

  // Texts of wire::encode_event, in order, behind everything handed in
  // before. With `wait`, first waits for room (not on the main thread).
  void events(std::vector<std::string> texts, bool wait);
  // The same for one page alone.
  void events_to(const std::weak_ptr<Page>& page, std::vector<std::string> texts, bool wait);
  // A text for the host (a channel message) or for one page (a reply),
  // behind everything handed in before; never waits.
  void to_host(Frame kind, std::string text);
  void to_page(std::weak_ptr<Page> page, Frame kind, std::string text);

  // How far behind the pages are: the bytes handed in and not sent yet, and
  // the sources waiting for room.
  struct Backlog {
    std::size_t queued_bytes = 0;
    std::size_t waiting = 0;
  };
  [[nodiscard]] Backlog backlog() const;

 private:
  struct Item {
    Frame kind;
    std::string text;
    bool host = true;  // else `page`
    std::weak_ptr<Page> page;
  };

  Outbox(MainLoop& loop, Page& host, OutboxLimits limits) : loop_(&loop), host_(&host), limits_(limits) {}
  void queue_events(std::vector<std::string> texts, bool wait, bool host, const std::weak_ptr<Page>& page);
  void push(Item item);
  void schedule_locked();
  void flush();  // on the main thread
  [[nodiscard]] Receipt receipt_locked();
  void delivered();

  MainLoop* loop_;
  Page* host_;
  OutboxLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t waiting_ = 0;
  std::size_t in_flight_ = 0;
  bool scheduled_ = false;
};

}  // namespace tv::shell
