#pragma once
// The main thread's queue. Replies and events from every thread go through
// this one FIFO, so they reach the page in the order they were sent: a step's
// last output line before its final status, both before the command's reply.
#include <functional>
#include <thread>

namespace tv::shell {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `fn` to run on the main thread; callable from any thread.
  using Task = std::move_only_function<void()>;
  virtual void post(Task fn) = 0;
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 protected:
  std::thread::id main_thread_ = std::this_thread::get_id();
};

}  // namespace tv::shell
