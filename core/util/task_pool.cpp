#include "core/util/task_pool.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "core/util/log.hpp"

namespace tv {

TaskPool::TaskPool(std::string name, std::size_t reserve) : name_(std::move(name)), reserve_(reserve) {}

void TaskPool::spawn(Task task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker(); }).detach();
}

void TaskPool::worker() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty()) {
      ++idle_;
      bool woken = wake_.wait_for(lock, 30s, [this] { return !queue_.empty(); });
      --idle_;
      if (!woken && threads_ > reserve_) {
        --threads_;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("tolvanger::tasks", "task on pool {} ended with an exception: {}", name_, e.what());
    } catch (...) {
      log::error("tolvanger::tasks", "task on pool {} ended with an unknown exception", name_);
    }
    lock.lock();
  }
}

TaskPool& TaskPool::async_runtime() {
  static auto* pool = new TaskPool("async");
  return *pool;
}

TaskPool& TaskPool::blocking() {
  static auto* pool = new TaskPool("blocking");
  return *pool;
}

}  // namespace tv
