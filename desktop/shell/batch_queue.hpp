#pragma once
// The FIFO behind a window system's main loop: work posted from any thread
// waits here until the loop drains it, a batch at a time, in the order it was
// posted. The host wakes its loop once per batch (an idle callback, a posted
// window message), not once per task.
#include <deque>
#include <mutex>
#include <utility>

#include "desktop/shell/main_loop.hpp"

namespace tv::shell {

class BatchQueue {
 public:
  // Queues `fn`; true when the host must wake its loop to drain (no drain
  // is pending yet).
  [[nodiscard]] bool push(MainLoop::Task fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    return !std::exchange(scheduled_, true);
  }

  // Runs what was queued; work posted while the batch runs lands in the
  // next one, after it.
  void drain() {
    std::deque<MainLoop::Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }

 private:
  std::mutex mutex_;
  std::deque<MainLoop::Task> queue_;
  bool scheduled_ = false;
};

}  // namespace tv::shell
