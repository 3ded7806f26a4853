#include "core/util/timeouts.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tv::timeouts {
namespace {

std::atomic<double> g_scale{1.0};
std::atomic<double> g_job_scale{1.0};

milliseconds scaled(milliseconds v, double factor) {
  const double ms = std::ceil(static_cast<double>(v.count()) * factor);
  return milliseconds(std::max<long long>(1, static_cast<long long>(ms)));
}

}  // namespace

Limits current() {
  const double f = g_scale.load();
  Limits l;
  if (f == 1.0) return l;
  for (milliseconds* v : {&l.orchestrator_probe,
                          &l.orchestrator_probe_pause,
                          &l.orchestrator_start_deadline,
                          &l.orchestrator_status,
                          &l.start_llm,
                          &l.stop_backend,
                          &l.start_comfyui,
                          &l.llm_health,
                          &l.comfyui_health,
                          &l.chat_connect,
                          &l.chat_idle,
                          &l.comfy_queue,
                          &l.comfy_history,
                          &l.image_poll,
                          &l.image_view,
                          &l.video_poll,
                          &l.video_view,
                          &l.comfy_control,
                          &l.comfyui_restart_pause,
                          &l.comfyui_restart_probe_pause,
                          &l.comfyui_restart_deadline,
                          &l.quick_run})
    *v = scaled(*v, f);
  return l;
}

milliseconds job_wait(milliseconds value) {
  const double f = g_job_scale.load();
  return f == 1.0 ? value : scaled(value, f);
}

void set_scale(double factor) {
  g_scale.store(factor > 0 ? factor : 1.0);
  g_job_scale.store(factor > 0 ? factor : 1.0);
}

void set_job_scale(double factor) { g_job_scale.store(factor > 0 ? factor : 1.0); }

}  // namespace tv::timeouts
