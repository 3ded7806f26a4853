#pragma once
// A main loop without a window: the thread that calls run_until() is the
// main thread. Serves the command-line tool, the loopback host and tests.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/shell/main_loop.hpp"

namespace tv::shell {

class QueueLoop : public MainLoop {
 public:
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }

  // Runs queued work in order until `done()` holds after a task.
  void run_until(const std::function<bool()>& done) {
    main_thread_ = std::this_thread::get_id();
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace tv::shell
