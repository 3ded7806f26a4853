#include "desktop/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace tv {
namespace {

struct BuildJob {
  const std::function<shell::AppContext()>* build;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Keeps a message on one line whatever the failure's text holds.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tolvanger: %s\n", one_line(message).c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

shell::AppContext build_context_on_own_thread(const std::function<shell::AppContext()>& build) {
  BuildJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackSize) != 0 ||
      pthread_create(&thread, &attr, run_build, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during creation: " + job.failure);
  return std::move(*job.context);
}

}  // namespace tv
