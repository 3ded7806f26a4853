#include "platform/thread.hpp"

#include <pthread.h>

#include "platform/os_text.hpp"

namespace tv::platform {
namespace {

void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tv::platform
