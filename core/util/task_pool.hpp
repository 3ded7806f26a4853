#pragma once
// A pool of worker threads that grows whenever every worker is busy, so that
// a task that runs for many minutes (a setup step, a download) never holds up
// a short one (a cancel, a health probe). Idle workers above a small reserve
// leave after a while.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tv {

class TaskPool {
 public:
  explicit TaskPool(std::string name, std::size_t reserve = 2);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Workers are detached: tasks are never cancelled and end with the process.
  ~TaskPool() = default;

  using Task = std::move_only_function<void()>;
  void spawn(Task task);

  // The process-wide pools: async commands run on the first, heavy blocking
  // work (scans, uninstall, folder sizes) on the second. Never destroyed.
  static TaskPool& async_runtime();
  static TaskPool& blocking();

 private:
  void worker();

  std::string name_;
  std::size_t reserve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace tv
