#pragma once
// A main loop without a window: the thread that calls run_until() is the
// main thread. Serves the command-line tool and tests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/shell/main_loop.hpp"

namespace tv::shell {

class QueueLoop : public MainLoop {
 public:
  void post(Task fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }

  // Runs queued work in order until `done()` holds after a task.
  void run_until(const std::function<bool()>& done) { run_until(done, std::chrono::steady_clock::time_point::max()); }

  // The same, giving up at `deadline`: false when it passed first (a test
  // that would otherwise hang fails instead).
  bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    main_thread_ = std::this_thread::get_id();
    while (!done()) {
      Task fn;
      {
        std::unique_lock lock(mutex_);
        auto ready = [this] { return !queue_.empty(); };
        if (deadline == std::chrono::steady_clock::time_point::max())
          wake_.wait(lock, ready);
        else if (!wake_.wait_until(lock, deadline, ready))
          return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
};

}  // namespace tv::shell
