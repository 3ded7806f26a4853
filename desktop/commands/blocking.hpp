#pragma once
// Heavy blocking work (scans, removal, folder sizes) runs on the blocking
// pool, so that the workers of asynchronous commands stay free; the command
// waits for it and answers what it gave, or why it did not finish.
#include <exception>
#include <functional>
#include <future>
#include <memory>

#include "core/util/result.hpp"
#include "core/util/task_pool.hpp"
#include "desktop/shell/invocation.hpp"

namespace tv {

inline Result<shell::Json> on_blocking_pool(std::function<shell::Json()> work) {
  auto done = std::make_shared<std::promise<shell::Json>>();
  auto answer = done->get_future();
  TaskPool::blocking().spawn([work = std::move(work), done] {
    try {
      done->set_value(work());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return fail("The background job failed: {}", e.what());
  } catch (...) {
    return fail("The background job failed");
  }
}

}  // namespace tv
